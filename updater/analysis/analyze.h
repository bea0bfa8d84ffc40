/* Analysis of the package against the installed system, and the version gate. */
#ifndef UPDATER_ANALYZE_H
#define UPDATER_ANALYZE_H

#include "common/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when the update may proceed, else the run's result. */
int UPDTAnalyze(int blNetInstall, PATCH_VERSION_INFO *pPatch);
/* 0 accepted; -1 refused with 10, 13 or 20 stored through pErr. */
int UPDTCheckVersion(const SYS_VERSION_INFO *pSys, const PATCH_VERSION_INFO *pPatch,
                     int blNetInstall, int blOnDisk, int *pErr);
/* 1 when each of the four extract sizes fits in 64 bits and so does their
 * sum with the extraction margin; 0 when they are too large. */
int UPDTExtractSizesFit(const PATCH_VERSION_INFO *pPatch);
/* 1 when the system partition has room to extract llExtractSize KiB. */
int UPDTIsSysPartitionSufficient(long long llExtractSize);
/* 1 when partition 1 of /dev/sda (size in sectors) can still be grown. */
int UPDTIsSysPartitionResizable(unsigned long long ullSysSectors);
/* 0 when an internal volume has room for the packages, else -1. */
int CheckPackageSize(const PATCH_VERSION_INFO *pPatch);
/* The same check with szFunc in its log lines; blTellUser 0 leaves out the
 * closing summary line and the text for the user (the pre-update check). */
int UPDTCheckPackageSizeAs(const PATCH_VERSION_INFO *pPatch, const char *szFunc, int blTellUser);
/* The identity check of a small update: 0, or -1 (the run's result is 12). */
int UPDTCheckSmallUpdateUnique(void);

#ifdef __cplusplus
}
#endif

#endif
