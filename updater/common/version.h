/* Version records of the installed system and of the update package. */
#ifndef UPDATER_VERSION_H
#define UPDATER_VERSION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The installed system. */
typedef struct {
    int32_t nMajor;
    int32_t nMinor;
    int32_t nVersion; /* nMajor * 100 + nMinor % 100 */
    int32_t nBuildNumber;
    int32_t nBuildPhase;
    char szProductVersion[33];
    char szUnique[129]; /* the model identity */
    char szOsName[9];
} SYS_VERSION_INFO;

/* The update package. */
typedef struct {
    char szUnique[129]; /* the model the package is built for */
    char szProductVersion[33];
    int32_t nMajor;
    int32_t nMinor;
    int32_t nBuildPhase;
    int32_t nBuildNumber;
    int32_t nVersion;                   /* nMajor * 100 + nMinor % 100 */
    int64_t llExtractSize;              /* KiB for hda1.tgz */
    int64_t llPackageExtractSize;       /* KiB for the packages */
    int64_t llIndexdbExtractSize;       /* KiB for indexdb.txz */
    int64_t llQuorhdpackImgExtractSize; /* KiB for quorhdpack_img.txz */
} PATCH_VERSION_INFO;

/* KiB of room kept free beyond the extract sizes, both when the analysis
 * checks the volume and when the staging chooses to decompress. */
#define UPDT_EXTRACT_MARGIN_KIB ((int64_t)10240)

/* Reads the installed system's record below szRoot ("/" or "/tmpRoot").
 * 0 on success; -1 on failure, with UPDT_ERR_SYS_UNIQUE or
 * UPDT_ERR_SYS_VERSION stored through pErr (nothing for NULL arguments). */
int UPDTGetSystemInfo(const char *szRoot, SYS_VERSION_INFO *pInfo, int *pErr);

/* Reads the package's record from szDir/VERSION. 0 on success; -1 on
 * failure, with UPDT_ERR_PATCH_VERSION or UPDT_ERR_PATCH_UNIQUE stored
 * through pErr (nothing for NULL arguments). */
int UPDTGetPatchInfo(const char *szDir, PATCH_VERSION_INFO *pInfo, int *pErr);

#ifdef __cplusplus
}
#endif

#endif
