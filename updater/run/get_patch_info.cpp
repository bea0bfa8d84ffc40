/*
 * Reads the version keys of a patch directory's VERSION file into a PATCH_VERSION_INFO. The file
 * must first pass a stat check, and then each required key is read in a fixed order; the first one
 * that is missing stops the call with -1 and a code in *pErr. Only productversion may be missing.
 * *pInfo is untouched on those early failures, but it is filled before the final check, so a
 * version or build number that fails that check still leaves its values in *pInfo.
 */
#include <cstdlib>
#include <sys/stat.h>

#include "qlibc/cxx.hpp"
#include "qlibc/file.h"
#include "qlibc/log.h"
#include "run/updater.h"
#include "run/version.h"

extern "C" int UPDTGetPatchInfo(const char *szDir, PATCH_VERSION_INFO *pInfo, int *pErr) {
    if (szDir == nullptr || pInfo == nullptr || pErr == nullptr) {
        QLOG_ERR("bad parameters");
        return -1;
    }
    char szPath[512];
    // Each size counts the terminator and is passed to the reader as its cap, so szMajor holds at
    // most four characters.
    char szUnique[129] = {};
    char szMajor[5] = {};
    char szMinor[5] = {};
    char szBuildPhase[17] = {};
    char szProductVersion[33] = {};
    char szBuildNumber[9] = {};
    char szExtractSize[128] = {};
    char szPackageExtractSize[128] = {};
    char szIndexdbExtractSize[128] = {};
    char szQuorhdpackImgExtractSize[128] = {};

    // A regular file, readable by its owner, not empty. A path that does not
    // fit is refused like a missing file: the cut one names another file.
    bool blFits = qlibc::format_to(szPath, sizeof szPath, "%s/%s", szDir, "VERSION");
    struct stat st {};
    if (!blFits || ::stat(szPath, &st) != 0 ||
        (st.st_mode & (S_IFMT | S_IRUSR)) != (S_IFREG | S_IRUSR) || st.st_size <= 0) {
        QLOG_ERR("the file [%s]", szPath);
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    // Every read uses the same path, which was already checked by the stat above.
    auto read = [&](const char *szKey, char *szValue, int cbValue) {
        return QLIBCFileGetKeyValue(szPath, szKey, szValue, cbValue, 0);
    };

    // A result below 1 counts as failure for required keys; unlike the other keys, a missing
    // unique is not logged.
    if (read("unique", szUnique, sizeof szUnique) < 1) {
        *pErr = UPDT_ERR_PATCH_UNIQUE;
        return -1;
    }
    if (read("majorversion", szMajor, sizeof szMajor) < 1) {
        QLOG_ERR("Fail to read new major version");
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    if (read("minorversion", szMinor, sizeof szMinor) < 1) {
        QLOG_ERR("Fail to read new minor version");
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    if (read("buildphase", szBuildPhase, sizeof szBuildPhase) < 1) {
        QLOG_ERR("Fail to read new build phase");
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    // Only a negative result is an error here, so an empty value is accepted; on error the buffer
    // is cleared and an empty string is stored.
    if (read("productversion", szProductVersion, sizeof szProductVersion) < 0) {
        QLOG_ERR("Fail to read new product version");
        szProductVersion[0] = '\0';
    }
    if (read("buildnumber", szBuildNumber, sizeof szBuildNumber) < 1) {
        QLOG_ERR("Fail to read new build number");
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    if (read("extractsize", szExtractSize, sizeof szExtractSize) < 1) {
        QLOG_ERR("Fail to get patch size");
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    if (read("packageextractsize", szPackageExtractSize, sizeof szPackageExtractSize) < 1) {
        QLOG_ERR("Fail to get package size");
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    if (read("indexdbextractsize", szIndexdbExtractSize, sizeof szIndexdbExtractSize) < 1) {
        QLOG_ERR("Fail to get indexdb size");
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    if (read("quorhdpackimgextractsize", szQuorhdpackImgExtractSize,
             sizeof szQuorhdpackImgExtractSize) < 1) {
        QLOG_ERR("Fail to get quorhdpack size");
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    qlibc::copy_cut(pInfo->szUnique, sizeof pInfo->szUnique, szUnique);
    qlibc::copy_cut(pInfo->szProductVersion, sizeof pInfo->szProductVersion, szProductVersion);
    // strtol is given no end pointer, so trailing text is ignored and text with no leading digits
    // gives 0.
    pInfo->nMajor = static_cast<int32_t>(std::strtol(szMajor, nullptr, 10));
    pInfo->nMinor = static_cast<int32_t>(std::strtol(szMinor, nullptr, 10));
    pInfo->nBuildPhase = static_cast<int32_t>(std::strtol(szBuildPhase, nullptr, 10));
    pInfo->nBuildNumber = static_cast<int32_t>(std::strtol(szBuildNumber, nullptr, 10));
    // The minor version keeps only its last two digits: major 6, minor 2 gives 602, and minor 123
    // gives 623.
    pInfo->nVersion = pInfo->nMajor * 100 + pInfo->nMinor % 100;
    pInfo->llExtractSize = std::strtoll(szExtractSize, nullptr, 10);
    pInfo->llPackageExtractSize = std::strtoll(szPackageExtractSize, nullptr, 10);
    pInfo->llIndexdbExtractSize = std::strtoll(szIndexdbExtractSize, nullptr, 10);
    pInfo->llQuorhdpackImgExtractSize = std::strtoll(szQuorhdpackImgExtractSize, nullptr, 10);

    // A version of 99 or less means the major version parsed as 0 or less, for example major 0
    // with minor 99 gives 99; a build number that does not parse also gives 0 and is refused.
    if (pInfo->nBuildNumber == 0 || pInfo->nVersion <= 99) {
        QLOG_ERR("bad buildnumber or version of patch in [%s]: %s, %s, %s", szPath, szBuildNumber,
                 szMajor, szMinor);
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    return 0;
}
