// The distinct strings of an array member, appended to a string list.
#include "servicecfg_internal.hpp"

extern "C" int QUORServiceCfgListGetFromArray(json_object *pObj, const char *szKey,
                                              QLIBCSZLIST **ppList) {
    if (pObj == nullptr || szKey == nullptr || ppList == nullptr || *ppList == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    json_object *pArray = nullptr;
    // A missing key or a value that is not an array is no error: nothing is added, and the answer
    // is 0, not the list's current count.
    if (!json_object_object_get_ex(pObj, szKey, &pArray) ||
        !json_object_is_type(pArray, json_type_array))
        return 0;
    const std::size_t n = json_object_array_length(pArray);
    for (std::size_t i = 0; i < n; ++i) {
        json_object *pItem = json_object_array_get_idx(pArray, i);
        // Elements that are not strings are skipped without error.
        if (!json_object_is_type(pItem, json_type_string))
            continue;
        const char *sz = json_object_get_string(pItem);
        if (QLIBCSzListFind(*ppList, sz) < 0)
            QLIBCSzListAppend(ppList, sz);
    }
    // Answers the list's full size, including items it held before this call.
    return (*ppList)->nItem;
}
