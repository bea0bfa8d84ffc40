// Fuzz target: one layer file of a service configuration, parsed, checked
// against the schema of default files and read item by item as the layers'
// readers do.
#include <cstdint>
#include <string>

#include <json-c/json.h>

#include "fuzz_support.hpp"
#include "qlibc/list.h"
#include "quor/servicecfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cbData) {
    fuzz::Input in(pData, cbData);
    const std::string path = fuzz::ScratchDir() + "/layer.cfg";
    fuzz::WriteFile(path, in.Rest());
    QUORServiceCfgValidate(path.c_str());
    json_object *pRoot = json_object_from_file(path.c_str());
    if (pRoot == nullptr)
        return 0;
    for (const SERVICECFG_CONFIG_KEY *pKey = QUORServiceCfgConfigKeyTableGet(); pKey->szKey;
         ++pKey) {
        json_object *pParent = pRoot;
        if (pKey->szParent != nullptr &&
            !json_object_object_get_ex(pRoot, pKey->szParent, &pParent))
            continue;
        QLIBCSZLIST *pList = QLIBCSzListAlloc(256);
        if (pList != nullptr) {
            QUORServiceCfgListGetFromArray(pParent, pKey->szKey, &pList);
            QLIBCSzListFree(pList);
        }
    }
    json_object_put(pRoot);
    return 0;
}
