/*
 * Fills a SYS_VERSION_INFO from two key files under szRoot: quorinfo.conf supplies unique and
 * os_name, and VERSION supplies the version keys. The read lambda checks blFits and szPath each
 * time it is called, so each format_to must come before the reads of its file. os_name falls back
 * to "QOM" and productversion to an empty string, while any other missing key returns -1 with a
 * code in *pErr. No stat check is made, and *pInfo is only written once every read has succeeded.
 */
#include <cstdlib>

#include "qlibc/cxx.hpp"
#include "qlibc/file.h"
#include "qlibc/log.h"
#include "run/updater.h"
#include "run/version.h"

extern "C" int UPDTGetSystemInfo(const char *szRoot, SYS_VERSION_INFO *pInfo, int *pErr) {
    if (szRoot == nullptr || pInfo == nullptr || pErr == nullptr) {
        QLOG_ERR("bad parameters");
        return -1;
    }
    // The joined path must fit in 127 characters; a longer root makes every read of that file
    // fail.
    char szPath[128];
    char szUnique[129] = {};
    char szOsName[9] = {};
    char szMajor[5] = {};
    char szMinor[5] = {};
    char szBuildPhase[17] = {};
    char szProductVersion[33] = {};
    char szBuildNumber[9] = {};
    // A path that does not fit is not read: the cut one would name another
    // file. It then counts as a file without the key.
    bool blFits = false;
    auto read = [&](const char *szKey, char *szValue, int cbValue) {
        return blFits ? QLIBCFileGetKeyValue(szPath, szKey, szValue, cbValue, 0) : -1;
    };

    // The second part already begins with a slash, so the root "/tmpRoot" gives
    // "/tmpRoot//etc.defaults/quorinfo.conf", which the kernel treats like a single slash.
    blFits =
        qlibc::format_to(szPath, sizeof szPath, "%s/%s", szRoot, "/etc.defaults/quorinfo.conf");
    if (read("unique", szUnique, sizeof szUnique) < 1) {
        QLOG_ERR("fail to read company in %s", szPath);
        *pErr = UPDT_ERR_SYS_UNIQUE;
        return -1;
    }
    // A missing os_name is not an error; it is replaced by the default name.
    if (read("os_name", szOsName, sizeof szOsName) < 1)
        qlibc::copy_cut(szOsName, sizeof szOsName, "QOM");

    // From here on, reads go to VERSION, and blFits now describes this path only.
    blFits = qlibc::format_to(szPath, sizeof szPath, "%s/%s", szRoot, "/etc.defaults/VERSION");
    if (read("majorversion", szMajor, sizeof szMajor) < 1) {
        QLOG_ERR("fail to read major version in %s", szPath);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    if (read("minorversion", szMinor, sizeof szMinor) < 1) {
        QLOG_ERR("fail to read minor version in %s", szPath);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    if (read("buildphase", szBuildPhase, sizeof szBuildPhase) < 1) {
        QLOG_ERR("fail to read buildphase in %s", szPath);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    if (read("productversion", szProductVersion, sizeof szProductVersion) < 0) {
        QLOG_ERR("fail to read porduct version in %s", szPath);
        szProductVersion[0] = '\0';
    }
    if (read("buildnumber", szBuildNumber, sizeof szBuildNumber) < 1) {
        QLOG_ERR("fail to read buildnumber in %s", szPath);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }

    pInfo->nMajor = static_cast<int32_t>(std::strtol(szMajor, nullptr, 10));
    pInfo->nMinor = static_cast<int32_t>(std::strtol(szMinor, nullptr, 10));
    pInfo->nBuildNumber = static_cast<int32_t>(std::strtol(szBuildNumber, nullptr, 10));
    pInfo->nBuildPhase = static_cast<int32_t>(std::strtol(szBuildPhase, nullptr, 10));
    // The same formula as for the patch: major 7 and minor 1 give 701, which keeps system and
    // patch versions comparable.
    pInfo->nVersion = pInfo->nMajor * 100 + pInfo->nMinor % 100;
    qlibc::copy_cut(pInfo->szUnique, sizeof pInfo->szUnique, szUnique);
    qlibc::copy_cut(pInfo->szOsName, sizeof pInfo->szOsName, szOsName);
    qlibc::copy_cut(pInfo->szProductVersion, sizeof pInfo->szProductVersion, szProductVersion);

    // The log names szRoot rather than the file, and *pInfo has already been filled when this
    // check fails.
    if (pInfo->nBuildNumber == 0 || pInfo->nVersion <= 99) {
        QLOG_ERR("bad buildnumber or version of system in [%s]: %s, %s, %s", szRoot, szBuildNumber,
                 szMajor, szMinor);
        *pErr = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    return 0;
}
