// Reads the update package's version record from its VERSION file.
#include <sys/stat.h>

#include "qlibc/cxx.hpp"
#include "qlibc/file.h"
#include "qlibc/log.h"
#include "common/updater.h"
#include "common/version.h"
#include "common/version_keys.hpp"

// Returns 0 with pInfo filled, or -1. After the parameter check, *pErr holds the error code; on
// bad parameters pErr is left unwritten.
extern "C" int UPDTGetPatchInfo(const char *szDir, PATCH_VERSION_INFO *pInfo, int *pErr) {
    if (szDir == nullptr || pInfo == nullptr || pErr == nullptr) {
        QLOG_ERR("bad parameters");
        return -1;
    }
    char szPath[512];
    // Each buffer is zeroed and its size is the room that read passes for its value.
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
    // One masked comparison demands both a regular file and the owner's read bit. stat follows
    // links, so a link is judged by its target.
    if (!blFits || ::stat(szPath, &st) != 0 ||
        (st.st_mode & (S_IFMT | S_IRUSR)) != (S_IFREG | S_IRUSR) || st.st_size <= 0) {
        // A cut path, a missing file, a wrong type and an empty file all give the same error.
        QLOG_ERR("the file [%s]", szPath);
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    // The package's keys in the order they are read.
    constexpr int kVersion = UPDT_ERR_PATCH_VERSION;
    using enum updt::KeyNeed;
    // Each row holds key, buffer, destination field, need, error code and message. The file slot
    // is nullptr because read always reads szPath. Only productversion is optional, with code 0.
    const updt::VersionKey rows[] = {
        {nullptr, "unique", szUnique, pInfo->szUnique, kRequired, UPDT_ERR_PATCH_UNIQUE, nullptr},
        {nullptr, "majorversion", szMajor, pInfo->nMajor, kRequired, kVersion,
         "Fail to read new major version"},
        {nullptr, "minorversion", szMinor, pInfo->nMinor, kRequired, kVersion,
         "Fail to read new minor version"},
        {nullptr, "buildphase", szBuildPhase, pInfo->nBuildPhase, kRequired, kVersion,
         "Fail to read new build phase"},
        {nullptr, "productversion", szProductVersion, pInfo->szProductVersion, kOptional, 0,
         "Fail to read new product version"},
        {nullptr, "buildnumber", szBuildNumber, pInfo->nBuildNumber, kRequired, kVersion,
         "Fail to read new build number"},
        {nullptr, "extractsize", szExtractSize, pInfo->llExtractSize, kRequired, kVersion,
         "Fail to get patch size"},
        {nullptr, "packageextractsize", szPackageExtractSize, pInfo->llPackageExtractSize,
         kRequired, kVersion, "Fail to get package size"},
        {nullptr, "indexdbextractsize", szIndexdbExtractSize, pInfo->llIndexdbExtractSize,
         kRequired, kVersion, "Fail to get indexdb size"},
        {nullptr, "quorhdpackimgextractsize", szQuorhdpackImgExtractSize,
         pInfo->llQuorhdpackImgExtractSize, kRequired, kVersion, "Fail to get quorhdpack size"},
    };
    auto read = [&](const updt::VersionKey &row) {
        return QLIBCFileGetKeyValue(szPath, row.szKey, row.value.data(),
                                    static_cast<int>(row.value.size()), 0);
    };
    auto missing = [](const updt::VersionKey &row) { QLOG_ERR("%s", row.szMissing); };
    // On false, -1 is returned with *pErr as ReadVersionKeys set it.
    if (!updt::ReadVersionKeys(rows, read, missing, pErr))
        return -1;
    // Only the last two digits of the minor version count. For example, major 7 and minor 2 give
    // 702, and minor 123 adds 23.
    pInfo->nVersion = pInfo->nMajor * 100 + pInfo->nMinor % 100;

    // A build number of 0 is refused. So is major 0, which gives at most 99 for a non-negative
    // minor.
    if (pInfo->nBuildNumber == 0 || pInfo->nVersion <= 99) {
        QLOG_ERR("bad buildnumber or version of patch in [%s]: %s, %s, %s", szPath, szBuildNumber,
                 szMajor, szMinor);
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    return 0;
}
