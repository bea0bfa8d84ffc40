// Changing one list-valued item of a service configuration in the layer
// that owns it.
#include "servicecfg_internal.hpp"

using quor::servicecfg::json_ref;

extern "C" int QUORServiceCfgConfigInfoSet(const char *szServ, SERVICECFG_INFO_TYPE infoType,
                                           const QLIBCSZLIST *pList) {
    // Only the first row of infoType is used, and the layer it names is the one read and
    // rewritten, not the merged view.
    const SERVICECFG_CONFIG_KEY *pRow = gServiceCfgConfigKeyTable;
    while (pRow->szKey != nullptr && pRow->infoType != infoType)
        ++pRow;
    // For an unknown type the scan stops on the terminating row, so its null key is the check.
    if (szServ == nullptr || pRow->szKey == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    json_ref layer(QUORServiceCfgRootObjectGetByType(szServ, pRow->layer));
    if (!layer) {
        QLOG_ERR("Failed to get json object for set service config info");
        return -1;
    }
    if (!json_object_is_type(layer.get(), json_type_object)) {
        QLIBC_ERROR(QLIBC_ERR_BAD_FORMAT);
        return -1;
    }
    json_object *pContainer = layer.get();
    if (pRow->szParent != nullptr) {
        json_object *pParent = nullptr;
        // A missing parent, or one that is not an object, is replaced by a fresh empty object, and
        // any non-object value under that name is lost.
        if (!json_object_object_get_ex(layer.get(), pRow->szParent, &pParent) ||
            !json_object_is_type(pParent, json_type_object)) {
            json_ref fresh(json_object_new_object());
            if (!fresh) {
                QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
                return -1;
            }
            pParent = fresh.get();
            // The layer object takes over the reference, unless the add fails.
            if (json_object_object_add(layer.get(), pRow->szParent, pParent) != 0) {
                QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
                return -1;
            }
            (void)fresh.release();
        }
        pContainer = pParent;
    }
    // The old value is always removed first, so a null or empty list leaves the key absent rather
    // than holding an empty array.
    json_object_object_del(pContainer, pRow->szKey);
    if (pList != nullptr && pList->nItem > 0) {
        json_ref array(json_object_new_array());
        if (!array) {
            QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        for (int i = 0; i < pList->nItem; ++i) {
            json_object *pStr = json_object_new_string(QLIBCSzListGet(pList, i));
            // On a failed add the string is released here, because the array has not taken it
            // over.
            if (pStr == nullptr || json_object_array_add(array.get(), pStr) != 0) {
                json_object_put(pStr);
                QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
                return -1;
            }
        }
        if (json_object_object_add(pContainer, pRow->szKey, array.get()) != 0) {
            QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        (void)array.release();
    }
    // The whole layer object is written back; if the write fails, the change made in memory is
    // lost and the call answers -1.
    return QUORServiceCfgRootObjectSet(szServ, layer.get(), pRow->layer) < 0 ? -1 : 0;
}
