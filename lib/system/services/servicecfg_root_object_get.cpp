// Reading a service configuration: one layer, or the merge of all three.
#include <unistd.h>

#include "qlibc/file.h"
#include "servicecfg_internal.hpp"

using quor::servicecfg::json_ref;
using quor::servicecfg::kPathSize;

namespace {

// Merges the later layer pSrc over pDst: each top-level member of pSrc
// replaces the member of the same name as a whole. False when a member could
// not be added (out of memory): the merge is then incomplete.
bool ServiceCfgObjectMerge(json_object *pSrc, json_object *pDst) {
    if (!json_object_is_type(pSrc, json_type_object) ||
        !json_object_is_type(pDst, json_type_object))
        return true;
    json_object_object_foreach(pSrc, szKey, pVal) {
        json_object_object_del(pDst, szKey);
        if (json_object_object_add(pDst, szKey, json_object_get(pVal)) != 0) {
            json_object_put(pVal);
            return false;
        }
    }
    return true;
}

} // namespace

json_object *quor::servicecfg::LayerObject(const char *szServ, SERVICECFG_CONFIG_TYPE type,
                                           bool *pblTooLarge) {
    *pblTooLarge = false;
    if (szServ == nullptr) {
        SERVICECFG_BAD_ARG("((void *)0) != szServ");
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    char szPath[kPathSize];
    if (QUORServiceCfgConfigPathGet(type, szServ, szPath, sizeof szPath) < 0) {
        QLOG_ERR("Fail to get config for service [%s]", szServ);
        return nullptr;
    }
    json_ref obj;
    if (QLIBCFileExist(szPath)) {
        // A layer too large to be read is no empty one: nothing is made of
        // it, and it stays as it is.
        if (quor::servicecfg::JsonFromFile(szPath, obj) == quor::servicecfg::json_read::too_large) {
            *pblTooLarge = true;
            return nullptr;
        }
    } else if (type == SERVICECFG_CONFIG_DEFAULT) {
        QLOG_ERR("service config for service [%s] is not exist", szServ);
        return nullptr;
    }
    if (!obj) {
        obj.reset(json_object_new_object());
        if (!obj) {
            QLOG_ERR("Failed to create json object for service [%s]", szServ);
            return nullptr;
        }
    }
    if (type == SERVICECFG_CONFIG_DEFAULT) {
        if (!json_object_is_type(obj.get(), json_type_object)) {
            QLOG_ERR("Incorrect object format on service [%s]", szServ);
            return nullptr;
        }
        if (quor::servicecfg::Validate(szPath, pblTooLarge) < 0) {
            QLOG_ERR("Failed to validate service file [%s]", szPath);
            return nullptr;
        }
        return obj.release();
    }
    if (!json_object_is_type(obj.get(), json_type_object)) {
        QLOG_ERR("Incorrect object format on service [%s] type [%d] config, remove file [%s]",
                 szServ, type, szPath);
        ::unlink(szPath);
        return nullptr;
    }
    return obj.release();
}

extern "C" json_object *QUORServiceCfgRootObjectGetByType(const char *szServ,
                                                          SERVICECFG_CONFIG_TYPE type) {
    bool blTooLarge = false;
    return quor::servicecfg::LayerObject(szServ, type, &blTooLarge);
}

extern "C" json_object *QUORServiceCfgRootObjectGet(const char *szServ) {
    if (szServ == nullptr) {
        SERVICECFG_BAD_ARG("((void *)0) != szServ");
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    json_ref merged(QUORServiceCfgRootObjectGetByType(szServ, SERVICECFG_CONFIG_DEFAULT));
    if (!merged)
        return nullptr;
    for (SERVICECFG_CONFIG_TYPE type : {SERVICECFG_CONFIG_OVERRIDE, SERVICECFG_CONFIG_RUNTIME}) {
        bool blTooLarge = false;
        json_ref layer(quor::servicecfg::LayerObject(szServ, type, &blTooLarge));
        // Without that layer the merge would show another configuration.
        if (blTooLarge)
            return nullptr;
        if (layer && !ServiceCfgObjectMerge(layer.get(), merged.get())) {
            QLOG_ERR("Failed to merge config for service [%s]", szServ);
            QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
            return nullptr;
        }
    }
    return merged.release();
}
