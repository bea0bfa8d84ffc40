// Reads the installed system's version record from /etc.defaults.
#include "qlibc/cxx.hpp"
#include "qlibc/file.h"
#include "qlibc/log.h"
#include "common/updater.h"
#include "common/version.h"
#include "common/version_keys.hpp"

// Same contract as UPDTGetPatchInfo, but both files are read under szRoot.
extern "C" int UPDTGetSystemInfo(const char *szRoot, SYS_VERSION_INFO *pInfo, int *pErr) {
    if (szRoot == nullptr || pInfo == nullptr || pErr == nullptr) {
        QLOG_ERR("bad parameters");
        return -1;
    }
    char szPath[128];
    char szUnique[129] = {};
    char szOsName[9] = {};
    char szMajor[5] = {};
    char szMinor[5] = {};
    char szBuildPhase[17] = {};
    char szProductVersion[33] = {};
    char szBuildNumber[9] = {};
    // The system's keys in the order they are read.
    constexpr const char kInfo[] = "/etc.defaults/quorinfo.conf";
    constexpr const char kVersionFile[] = "/etc.defaults/VERSION";
    constexpr int kVersion = UPDT_ERR_SYS_VERSION;
    using enum updt::KeyNeed;
    // The keys come from two files. os_name alone carries a default value and error code 0.
    const updt::VersionKey rows[] = {
        {kInfo, "unique", szUnique, pInfo->szUnique, kRequired, UPDT_ERR_SYS_UNIQUE,
         "fail to read company"},
        {kInfo, "os_name", szOsName, pInfo->szOsName, kDefault, 0, nullptr, "QOM"},
        {kVersionFile, "majorversion", szMajor, pInfo->nMajor, kRequired, kVersion,
         "fail to read major version"},
        {kVersionFile, "minorversion", szMinor, pInfo->nMinor, kRequired, kVersion,
         "fail to read minor version"},
        {kVersionFile, "buildphase", szBuildPhase, pInfo->nBuildPhase, kRequired, kVersion,
         "fail to read buildphase"},
        {kVersionFile, "productversion", szProductVersion, pInfo->szProductVersion, kOptional, 0,
         "fail to read porduct version"},
        {kVersionFile, "buildnumber", szBuildNumber, pInfo->nBuildNumber, kRequired, kVersion,
         "fail to read buildnumber"},
    };
    // A path that does not fit is not read: the cut one would name another
    // file. It then counts as a file without the key.
    const char *szFile = nullptr;
    // szFile is compared by pointer, so the path is formatted again only when a row moves to the
    // other constant file. blFits keeps whether that path fit, and a cut one makes every key of
    // that file read as -1.
    bool blFits = false;
    auto read = [&](const updt::VersionKey &row) {
        if (row.szFile != szFile) {
            szFile = row.szFile;
            blFits = qlibc::format_to(szPath, sizeof szPath, "%s/%s", szRoot, szFile);
        }
        return blFits ? QLIBCFileGetKeyValue(szPath, row.szKey, row.value.data(),
                                             static_cast<int>(row.value.size()), 0)
                      : -1;
    };
    auto missing = [&](const updt::VersionKey &row) {
        // szPath names the file of the row just read, since read formatted it first.
        QLOG_ERR("%s in %s", row.szMissing, szPath);
    };
    if (!updt::ReadVersionKeys(rows, read, missing, pErr))
        return -1;
    // For example, major 6 and minor 2 give 602.
    pInfo->nVersion = pInfo->nMajor * 100 + pInfo->nMinor % 100;

    // A zero build number or major 0 is refused as a bad system version.
    if (pInfo->nBuildNumber == 0 || pInfo->nVersion <= 99) {
        QLOG_ERR("bad buildnumber or version of system in [%s]: %s, %s, %s", szRoot, szBuildNumber,
                 szMajor, szMinor);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    return 0;
}
