// Writing one layer file of a service configuration, atomically: the new
// content goes into a temporary file of the same directory that then
// replaces the old file by rename.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc/cxx.hpp"
#include "quor/volume.h"
#include "servicecfg_internal.hpp"

using quor::servicecfg::kPathSize;

namespace {

bool TempSuffix(const char *sz) {
    for (int i = 0; i < 6; ++i) {
        char c = sz[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    }
    return sz[6] == '\0';
}

// Removes the temporary files "NAME.XXXXXX" beside the layer file that a
// write cut off before its rename (a power cut) left behind.
void RemoveStaleTemps(const char *szDir, const char *szPath) {
    const char *szSlash = std::strrchr(szPath, '/');
    const char *szBase = szSlash != nullptr ? szSlash + 1 : szPath;
    const std::size_t cbBase = std::strlen(szBase);
    DIR *pDir = ::opendir(szDir);
    if (pDir == nullptr)
        return;
    qlibc::scope_exit closeDir([&] { ::closedir(pDir); });
    while (const dirent *pEnt = ::readdir(pDir)) {
        const char *szName = pEnt->d_name;
        if (std::strncmp(szName, szBase, cbBase) != 0 || szName[cbBase] != '.' ||
            !TempSuffix(szName + cbBase + 1))
            continue;
        struct stat st {};
        if (::fstatat(::dirfd(pDir), szName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(::dirfd(pDir), szName, 0) != 0)
            QLOG_ERR("Failed to remove [%s/%s] (%m)", szDir, szName);
    }
}

int ServiceCfgJsonFileWrite(const char *szPath, json_object *pObj) {
    if (szPath == nullptr) {
        SERVICECFG_BAD_ARG("((void *)0) != szPath");
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (pObj == nullptr) {
        SERVICECFG_BAD_ARG("NULL != pObj");
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    char szDir[kPathSize];
    if (!qlibc::format_to(szDir, sizeof szDir, "%s", szPath) ||
        std::strchr(szDir, '/') == nullptr) {
        QLOG_ERR("faild to get dir path [%s]", szPath);
        return -1;
    }
    const char *szDirName = ::dirname(szDir);
    if (QUORFSMkdirP(szDirName, nullptr, 1, 0, 0, 0755) < 0 && errno != EEXIST) {
        QLOG_ERR("QUORFSMkdirP(%s) failed. " QLIBC_ERRFMT " (%m)", szDirName, QLIBC_ERRARGS);
        return -1;
    }
    char szTemp[kPathSize];
    if (!qlibc::format_to(szTemp, sizeof szTemp, "%s.XXXXXX", szPath)) {
        QLIBC_ERROR(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    RemoveStaleTemps(szDirName, szPath);
    // mkstemp creates a new file (never through a link at the name); the
    // content is written through this descriptor, not by name.
    qlibc::unique_fd fd(::mkstemp(szTemp));
    if (!fd) {
        QLIBC_ERROR(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    // Until the rename the old file stays as it was; a failure removes the
    // temporary file.
    qlibc::scope_exit removeTemp([&] { ::unlink(szTemp); });
    if (json_object_to_fd(fd.get(), pObj, JSON_C_TO_STRING_PRETTY) < 0 || ::fsync(fd.get()) != 0) {
        QLIBC_ERROR(QLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    // The mode is set before the file takes the target's name, so that the
    // name never shows the new content with the temporary file's mode.
    if (::fchmod(fd.get(), 0644) != 0) {
        QLOG_ERR("Fail to chmod [%s]. errno=%m", szPath);
        return -1;
    }
    if (::close(fd.release()) != 0) {
        QLIBC_ERROR(QLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    // rename replaces whatever stands at the target's name, a link included,
    // without following it.
    if (::rename(szTemp, szPath) != 0) {
        QLIBC_ERROR(QLIBC_ERR_RENAME_FAILED);
        return -1;
    }
    removeTemp.dismiss();
    return 0;
}

} // namespace

extern "C" int QUORServiceCfgRootObjectSet(const char *szServ, json_object *pObj,
                                           SERVICECFG_CONFIG_TYPE type) {
    if (szServ == nullptr || pObj == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    char szPath[kPathSize];
    if (QUORServiceCfgConfigPathGet(type, szServ, szPath, sizeof szPath) < 0)
        return -1;
    return ServiceCfgJsonFileWrite(szPath, pObj);
}
