// Writing one layer file of a service configuration, atomically: the new
// content goes into a temporary file of the same directory that then
// replaces the old file by rename. A write removes no file but its own
// temporary one: a name beside the layer file may be a user's copy
// ("x.cfg.backup") or another writer's temporary file, whose rename must
// still succeed. The temporary file of a write cut off by a power cut stays.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"
#include "quor/volume.h"
#include "servicecfg_internal.hpp"

using quor::servicecfg::kPathSize;

namespace {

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
    const std::string dirName = qlibc::parent_dir(szDir);
    const char *szDirName = dirName.c_str();
    if (QUORFSMkdirP(szDirName, nullptr, 1, 0, 0, 0755) < 0 && errno != EEXIST) {
        QLOG_ERR("QUORFSMkdirP(%s) failed. " QLIBC_ERRFMT " (%m)", szDirName, QLIBC_ERRARGS);
        return -1;
    }
    // The temp name "<path>.XXXXXX" must fit the same buffer as the path.
    if (std::strlen(szPath) + sizeof ".XXXXXX" > kPathSize) {
        QLIBC_ERROR(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    // Until the rename the old file stays as it was. The mode is set before
    // the file takes the target's name, so that the name never shows the new
    // content with the temp file's mode.
    qlibc::replace_options opt;
    opt.mode = 0644;
    const qlibc::replace_step step = qlibc::replace_file(
        szPath,
        [pObj](int fd) { return json_object_to_fd(fd, pObj, JSON_C_TO_STRING_PRETTY) >= 0; },
        qlibc::replace_sync_file | qlibc::replace_set_mode, opt);
    if (step == qlibc::replace_step::done)
        return 0;
    if (step == qlibc::replace_step::mode) {
        QLOG_ERR("Fail to chmod [%s]. errno=%m", szPath);
        return -1;
    }
    QLIBC_ERROR(qlibc::replace_error_code(step));
    return -1;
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
