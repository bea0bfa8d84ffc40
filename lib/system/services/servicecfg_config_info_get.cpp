// One list-valued item of a service's merged configuration.
#include "servicecfg_internal.hpp"

using quor::servicecfg::json_ref;

namespace {

// An infoType is accepted only when some row of the key table carries it; the scan stops at the
// row whose key is null.
bool KnownInfoType(SERVICECFG_INFO_TYPE infoType) {
    for (const SERVICECFG_CONFIG_KEY *pRow = gServiceCfgConfigKeyTable; pRow->szKey != nullptr;
         ++pRow)
        if (pRow->infoType == infoType)
            return true;
    return false;
}

} // namespace

extern "C" int QUORServiceCfgConfigInfoGet(const char *szServ, SERVICECFG_INFO_TYPE infoType,
                                           QLIBCSZLIST **ppList) {
    // *ppList must already exist; strings are appended to it, and the array reader skips ones
    // already present.
    if (szServ == nullptr || ppList == nullptr || *ppList == nullptr || !KnownInfoType(infoType)) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    json_ref root(QUORServiceCfgRootObjectGet(szServ));
    if (!root)
        return -1;
    if (!json_object_is_type(root.get(), json_type_object)) {
        QLIBC_ERROR(QLIBC_ERR_BAD_FORMAT);
        return -1;
    }
    // Every row with the requested type is read, so a type spread over several rows collects all
    // their strings into one list.
    for (const SERVICECFG_CONFIG_KEY *pRow = gServiceCfgConfigKeyTable; pRow->szKey != nullptr;
         ++pRow) {
        if (pRow->infoType != infoType)
            continue;
        json_object *pContainer = root.get();
        // A parent that is JSON null is no object, as in the validation.
        if (pRow->szParent != nullptr &&
            !json_object_object_get_ex(root.get(), pRow->szParent, &pContainer))
            continue;
        // A parent that is present but not an object, such as an array, fails the whole call with
        // a format error, while a missing parent only skips the row.
        if (!json_object_is_type(pContainer, json_type_object)) {
            QLIBC_ERROR(QLIBC_ERR_BAD_FORMAT);
            return -1;
        }
        if (QUORServiceCfgListGetFromArray(pContainer, pRow->szKey, ppList) < 0)
            return -1;
    }
    return 0;
}
