// The names of the services whose default configuration file is valid.
#include <cstring>

#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "quor/service.h"
#include "quor/servicecfg.h"

extern "C" int QUORServiceEnum(QLIBCSZLIST **ppList) {
    if (ppList == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // Names go into ppList after whatever the caller's list already holds.
    QLIBCSZLIST *pPaths = QLIBCSzListAlloc(512);
    if (pPaths == nullptr)
        return -1;
    qlibc::scope_exit freePaths([&] { QLIBCSzListFree(pPaths); });
    if (QUORServiceCfgEnum(&pPaths) < 0)
        return -1;
    for (int i = 0; i < pPaths->nItem; ++i) {
        const char *szPath = QLIBCSzListGet(pPaths, i);
        const char *szSlash = std::strrchr(szPath, '/');
        char szName[255];
        // Takes the file name after the last slash, or the whole path when there is no slash.
        qlibc::copy_cut(szName, sizeof szName, szSlash != nullptr ? szSlash + 1 : szPath);
        std::size_t len = std::strlen(szName);
        // Drops the last four characters, the ".cfg" the listing requires: "nfs.cfg" (7
        // characters) becomes "nfs", and a name shorter than 4 becomes empty.
        szName[len >= 4 ? len - 4 : 0] = '\0'; // ".cfg"
        QLIBCSzListAppend(ppList, szName);
    }
    return 0;
}
