// The analysis before an update: versions, model, upgrade path and disk room.
#include "analysis/analyze.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/progress.h"
#include "common/update_dir.hpp"
#include "qlibc.h"
#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "quor.h"
#include "shell/shell.h"
#include "common/updater.h"

namespace {

constexpr int kLowestMajor = 2;
// Outside a network install, UPDTCheckVersion refuses a system whose build is at or below this and
// tells the user which intermediate upgrade to take, as picked by UpgradePathText.
constexpr int kLastBuildNeedingIntermediate = 7320;
// AnalyzeSteps runs the volume-space check CheckPackageSize only for systems whose build is at or
// below this.
constexpr int kLastBuildWithPackageCheck = 7277;
// This and kResizableSizeB are the only two sector counts that UPDTIsSysPartitionResizable accepts
// for the system partition.
constexpr unsigned long long kResizableSizeA = 273042;
constexpr unsigned long long kResizableSizeB = 530082;
// Partition 3 of /dev/sda must start past this value for the system partition to count as
// resizable.
constexpr unsigned long long kLastFixedPart3Start = 1333331;
// When the partition is resizable, UPDTIsSysPartitionSufficient takes this room in KiB in place of
// the partition's own size.
constexpr uint64_t kResizableRoomKiB = 361431;
// Matches the 128 characters that UPDTCheckSmallUpdateUnique reads into its 129-byte buffer.
constexpr size_t kUniqueCompareLength = 128;

// The tests run in order and the first that holds picks the text. For example, nVersion 450 passes
// the tests for 200 and 402 and stops at 499. Only a version above 499 reaches the build test, and
// only a build above 5564 falls through to the last text.
const char *UpgradePathText(const SYS_VERSION_INFO *pSys) {
    if (pSys->nVersion <= 200)
        return "Please upgrade to QOM 2.1 first.";
    if (pSys->nVersion <= 402)
        return "Please upgrade to QOM 4.3 first.";
    if (pSys->nVersion <= 499)
        return "Please upgrade to QOM 5.0 first.";
    if (pSys->nBuildNumber <= 5564)
        return "Please upgrade to QOM 5.2-5565 first.";
    return "Please upgrade to QOM 6.0-7321 first.";
}

// Letter case is ignored, and characters after the first 128 are never compared, so uniques that
// differ only there count as equal.
bool SameUnique(const char *szA, const char *szB) {
    return ::strncasecmp(szA, szB, kUniqueCompareLength) == 0;
}

// Runs the analysis proper; the caller unmounts /tmpRoot when *pblMounted
// says this run mounted it (network install).
int AnalyzeSteps(int blNetInstall, PATCH_VERSION_INFO *pPatch, int *pblMounted) {
    // If a failing call leaves iErr at 0, the step's own result code is returned instead.
    int iErr = 0;
    // The package info is cleared first, so any field UPDTGetPatchInfo leaves unset reads as zero
    // for the checks below and for the caller.
    std::memset(pPatch, 0, sizeof *pPatch);
    if (UPDTGetPatchInfo(updt::UpdateDir(), pPatch, &iErr) != 0)
        return iErr != 0 ? iErr : UPDT_ERR_PATCH_VERSION;

    // Sizes that overflow are no real package: it is damaged, and the user is
    // told so rather than to make room.
    if (!UPDTExtractSizesFit(pPatch)) {
        UPDTWriteExtraMessage("The update package is damaged. Please download it again.");
        return UPDT_ERR_SPACE_OR_INSTALL;
    }
    // This runs only after UPDTExtractSizesFit, so llExtractSize plus the margin cannot wrap here.
    if (!UPDTIsSysPartitionSufficient(pPatch->llExtractSize)) {
        UPDTWriteExtraMessage("System volume is insufficient to extract upgrade patch, please "
                              "backup all files and restore to factory default.");
        return UPDT_ERR_SPACE_OR_INSTALL;
    }

    SYS_VERSION_INFO sys{};
    if (UPDTGetSystemInfo("/", &sys, &iErr) != 0)
        return iErr != 0 ? iErr : UPDT_ERR_SYS_VERSION;

    // blOnDisk is 0 here, so a package with the same build as the running system passes only on a
    // network install.
    if (UPDTCheckVersion(&sys, pPatch, blNetInstall, 0, &iErr) != 0)
        return iErr;

    if (!SameUnique(sys.szUnique, pPatch->szUnique)) {
        QLOG_ERR("Org Unique = [%s], New Unique=[%s]", sys.szUnique, pPatch->szUnique);
        return UPDT_ERR_UNIQUE_MISMATCH;
    }

    // The && short-circuits, so newer systems skip the volume scan entirely.
    if (sys.nBuildNumber <= kLastBuildWithPackageCheck && CheckPackageSize(pPatch) != 0)
        return UPDT_ERR_SPACE_OR_INSTALL;

    // A network install also checks the version on the disk's own root partition. *pblMounted
    // tells the caller whether this run mounted it.
    if (blNetInstall) {
        char szDev[32] = {};
        QUORDiskSysDevicePathGet(szDev, sizeof szDev);
        if (UPDTMountRootPartitionHere(szDev, pblMounted) != 0) {
            QLOG_ERR("fail to mount root partition at %s", "/tmpRoot");
            return UPDT_ERR_MOUNT_ROOT;
        }
        SYS_VERSION_INFO disk{};
        // When the disk's version cannot be read, the on-disk check is skipped and the analysis
        // still succeeds. The on-disk check passes blOnDisk 1, so an equal build is accepted.
        if (UPDTGetSystemInfo("/tmpRoot", &disk, &iErr) == 0 &&
            UPDTCheckVersion(&disk, pPatch, blNetInstall, 1, &iErr) != 0)
            return iErr;
    }
    return UPDT_OK;
}

} // namespace

// The gates run in order: major version, intermediate-upgrade build, build order. Only when all
// pass is the upgrade line written to the update log and 0 returned. Each refusal returns -1 with
// *pErr set, except the bad-parameter case, which leaves *pErr alone.
extern "C" int UPDTCheckVersion(const SYS_VERSION_INFO *pSys, const PATCH_VERSION_INFO *pPatch,
                                int blNetInstall, int blOnDisk, int *pErr) {
    if (pSys == nullptr || pPatch == nullptr || pErr == nullptr) {
        QLOG_ERR("bad parameters");
        return -1;
    }
    if (pSys->nMajor < kLowestMajor || pPatch->nMajor < kLowestMajor) {
        QLOG_ERR("orgMajorVersion=%d, patch version: %d", pSys->nMajor, pPatch->nMajor);
        *pErr = UPDT_ERR_MAJOR_VERSION;
        return -1;
    }
    // A network install skips this gate, so any build with a valid major can go on.
    if (!blNetInstall && pSys->nBuildNumber <= kLastBuildNeedingIntermediate) {
        QLOG_ERR("orgQOMVersion=%d", pSys->nVersion);
        UPDTWriteExtraMessage(UpgradePathText(pSys));
        *pErr = UPDT_ERR_OLD_SYSTEM_OR_PATCH;
        return -1;
    }
    QLOG_ERR("orgBuildNumber = %d, newBuildNumber=%d", pSys->nBuildNumber, pPatch->nBuildNumber);
    // Example: system build 7400 and package build 7400 is refused for a local install from the
    // running system but accepted on disk or over the network. Package build 7399 is refused in
    // every case.
    bool blEqualAllowed = blNetInstall || blOnDisk;
    if (pPatch->nBuildNumber < pSys->nBuildNumber ||
        (!blEqualAllowed && pPatch->nBuildNumber == pSys->nBuildNumber)) {
        *pErr = UPDT_ERR_BUILD_NOT_NEWER;
        return -1;
    }
    char szLine[1024];
    // With no product version string, the system side is printed from its four numbers as
    // major.minor.phase.build.
    if (pSys->szProductVersion[0] == '\0')
        std::snprintf(szLine, sizeof szLine, "Upgrade from version %d.%d.%d.%d to version %s.%d",
                      pSys->nMajor, pSys->nMinor, pSys->nBuildPhase, pSys->nBuildNumber,
                      pPatch->szProductVersion, pPatch->nBuildNumber);
    else
        std::snprintf(szLine, sizeof szLine, "Upgrade from version %s.%d to version %s.%d",
                      pSys->szProductVersion, pSys->nBuildNumber, pPatch->szProductVersion,
                      pPatch->nBuildNumber);
    UPDTWriteUpdateLog(szLine);
    return 0;
}

extern "C" int UPDTExtractSizesFit(const PATCH_VERSION_INFO *pPatch) {
    // A size that the reading saturated did not fit in 64 bits, and the sum
    // of the four with the extraction margin must fit as well: sizes that
    // wrap would pass every room check.
    const int64_t rgllSize[] = {pPatch->llExtractSize, pPatch->llPackageExtractSize,
                                pPatch->llIndexdbExtractSize, pPatch->llQuorhdpackImgExtractSize};
    // The total starts at the margin, so this check covers the same sum that
    // UPDTIsSysPartitionSufficient forms later. Four sizes that each fit but whose total wraps
    // still give 0.
    int64_t llTotal = UPDT_EXTRACT_MARGIN_KIB;
    for (int64_t llSize : rgllSize) {
        // Both 64-bit extremes count as saturated. Other negative sizes pass and lower the total.
        if (llSize == INT64_MAX || llSize == INT64_MIN ||
            __builtin_add_overflow(llTotal, llSize, &llTotal)) {
            QLOG_ERR("extract sizes too large: %lld %lld %lld %lld",
                     static_cast<long long>(rgllSize[0]), static_cast<long long>(rgllSize[1]),
                     static_cast<long long>(rgllSize[2]), static_cast<long long>(rgllSize[3]));
            return 0;
        }
    }
    return 1;
}

extern "C" int UPDTIsSysPartitionResizable(unsigned long long ullSysSectors) {
    uint64_t ullStart = 0;
    uint32_t uType = 0;
    // Only the partition's start is used; a negative result means the lookup failed.
    if (RCPartitionConfigs(3, "/dev/sda", &ullStart, &uType) < 0) {
        QLOG_ERR("RCPartitionConfigs(/dev/sda3) failed");
        return 0;
    }
    if (ullStart <= kLastFixedPart3Start) {
        QLOG_ERR("System Partition is not resizeable. (%llu)",
                 static_cast<unsigned long long>(ullStart));
        return 0;
    }
    // Both conditions are required: partition 3 starts past the limit, and partition 1 has exactly
    // one of the two accepted sector counts.
    return (ullSysSectors == kResizableSizeA || ullSysSectors == kResizableSizeB) ? 1 : 0;
}

extern "C" int UPDTIsSysPartitionSufficient(long long llExtractSize) {
    // The room in KiB, in 64 bits end to end: partitions of 4 TiB and more
    // hold more KiB than 32 bits count.
    uint64_t ullRoomKiB;
    // With RAID, the room is the whole size of /dev/md0 in bytes, shifted down to KiB. For
    // example, 2147483648 bytes gives 2097152 KiB.
    if (QLIBCConfSupportRaid()) {
        // unique_fd closes the descriptor on every return path.
        qlibc::unique_fd fd(::open("/dev/md0", O_RDONLY | O_CLOEXEC));
        if (!fd) {
            QLOG_ERR("Failed to open [%s]", "/dev/md0");
            return 0;
        }
        uint64_t ullBytes = 0;
        if (::ioctl(fd.get(), BLKGETSIZE64, &ullBytes) != 0) {
            QLOG_ERR("Failed to ioctl get size [BLKGETSIZE64]");
            return 0;
        }
        ullRoomKiB = ullBytes >> 10;
    } else {
        uint64_t ullStart = 0;
        uint32_t uType = 0;
        // The return value is partition 1's size in sectors; a negative value means failure.
        int64_t llSectors = RCPartitionConfigs(1, "/dev/sda", &ullStart, &uType);
        if (llSectors < 0) {
            QLOG_ERR("RCPartitionConfigs(/dev/sda1) failed");
            return 0;
        }
        // A resizable partition is measured by the fixed kResizableRoomKiB, not by its current
        // sectors. Otherwise two sectors count as one KiB, so 1048576 sectors gives 524288 KiB.
        if (UPDTIsSysPartitionResizable(static_cast<unsigned long long>(llSectors)))
            ullRoomKiB = kResizableRoomKiB;
        else
            ullRoomKiB = static_cast<uint64_t>(llSectors) / 2;
    }
    // The room must exceed the extract size + 10239 KiB. A size so large that
    // the sum does not fit in 64 bits is too large for any partition.
    int64_t llNeeded = 0;
    bool blFits = !__builtin_add_overflow(static_cast<int64_t>(llExtractSize),
                                          static_cast<int64_t>(UPDT_EXTRACT_MARGIN_KIB), &llNeeded);
    // A negative extract size can make the need zero or less, and that is accepted. Otherwise, for
    // example, 100000 KiB needs room of at least 100000 plus the margin.
    if (blFits && (llNeeded <= 0 || ullRoomKiB >= static_cast<uint64_t>(llNeeded)))
        return 1;
    // When the sum overflowed, the raw extract size is logged instead of the sum.
    QLOG_ERR("System Partition is not sufficient. (%llu < %lld)",
             static_cast<unsigned long long>(ullRoomKiB),
             blFits ? static_cast<long long>(llNeeded) : static_cast<long long>(llExtractSize));
    return 0;
}

extern "C" int CheckPackageSize(const PATCH_VERSION_INFO *pPatch) {
    // Same check with the user told: the closing summary line and the capacity message are written
    // on failure.
    return UPDTCheckPackageSizeAs(pPatch, "CheckPackageSize", 1);
}

extern "C" int UPDTCheckPackageSizeAs(const PATCH_VERSION_INFO *pPatch, const char *szFunc,
                                      int blTellUser) {
    // Twice the size, compared without overflow: a size past half the 64-bit
    // range needs more than any volume has, never a small wrapped number.
    unsigned long long ullNeededKiB = 0;
    // A negative size, cast to unsigned, lies past half the range, so it also saturates and no
    // volume can pass.
    if (__builtin_mul_overflow(2ULL, static_cast<unsigned long long>(pPatch->llPackageExtractSize),
                               &ullNeededKiB))
        ullNeededKiB = ~0ULL;
    int iRet = -1;
    // If the list cannot be allocated, no volume is scanned and iRet stays -1.
    QLIBCSZLIST *pList = QLIBCSzListAlloc(1024);
    if (pList != nullptr) {
        FS_PATH_FILTER filter{"/volume", 1};
        if (QUORFSPathEnum(&filter, &pList) < 0) {
            QLOG_ERR("Failed to enumerate file system path, errno=%d \n", QLIBCErrorCodeGet());
        } else {
            int nItems = pList->nItem;
            int nExternal = 0;
            bool blPass = false;
            for (int i = 0; i < nItems && !blPass; ++i) {
                const char *szPath = QLIBCSzListGet(pList, i);
                VOLUME_PATH_INFO info{};
                // A null path, one that does not parse, or a non-internal volume is counted as
                // external and skipped.
                if (szPath == nullptr || QUORVolumePathParse(szPath, &info) != 1 ||
                    info.type != VOLUME_TYPE_INTERNAL) {
                    ++nExternal;
                    continue;
                }
                unsigned long long ullFreeKiB = QUORFSGetFSAvailSize(szPath) >> 10;
                // Free space must strictly exceed the need. The loop stops at the first internal
                // volume that has it.
                if (ullFreeKiB > ullNeededKiB) {
                    if (nExternal != nItems)
                        QLOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]",
                                 szFunc, nItems, nExternal);
                    blPass = true;
                }
            }
            // When every path counted as external, there is no internal volume to judge, and the
            // check passes. This includes an empty list, where 0 equals 0.
            if (blPass || nExternal == nItems) {
                iRet = 0;
            } else if (blTellUser) {
                QLOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", szFunc,
                         nItems, nExternal);
                char szMsg[256];
                std::snprintf(szMsg, sizeof szMsg,
                              "Insufficient capacity for update. Please make sure the volume has "
                              "at least %.2f MB available.",
                              static_cast<double>(ullNeededKiB / 1024 + 1));
                UPDTWriteExtraMessage(szMsg);
            }
        }
    }
    QLIBCSzListFree(pList);
    // Logged on success and on failure alike.
    QLOG_ERR("%s, err=%d", szFunc, iRet);
    return iRet;
}

extern "C" int UPDTCheckSmallUpdateUnique(void) {
    SYS_VERSION_INFO sys{};
    int iErr = 0;
    // blOk carries each failure through to a single log line and a single -1 return.
    bool blOk = UPDTGetSystemInfo("/", &sys, &iErr) == 0;
    if (blOk) {
        char szPath[4096];
        struct stat st {};
        // VERSION must be a non-empty regular file with the owner read bit set. Masking with
        // S_IFMT|S_IRUSR tests the file type and that bit in one comparison.
        blOk = updt::UpdateDirFile(szPath, sizeof szPath, "VERSION") && ::stat(szPath, &st) == 0 &&
               (st.st_mode & (S_IFMT | S_IRUSR)) == (S_IFREG | S_IRUSR) && st.st_size > 0;
        if (!blOk) {
            QLOG_ERR("the file [%s] is not exist", szPath);
        } else {
            char szUnique[129] = {};
            // A result below 1 counts as no unique read.
            if (QLIBCFileGetKeyValue(szPath, "unique", szUnique, sizeof szUnique, 0) < 1) {
                QLOG_ERR("Fail to Read Patch Unique");
                blOk = false;
            } else if (!SameUnique(sys.szUnique, szUnique)) {
                QLOG_ERR("Org Unique = [%s], New Unique=[%s]", sys.szUnique, szUnique);
                blOk = false;
            }
        }
    }
    if (!blOk) {
        QLOG_ERR("fail to analyze smallupdate Unique");
        return -1;
    }
    return 0;
}

extern "C" int UPDTAnalyze(int blNetInstall, PATCH_VERSION_INFO *pPatch) {
    int blMounted = 0;
    // blMounted is set only when AnalyzeSteps mounts /tmpRoot itself, so the unmount below runs on
    // every return path after such a mount.
    int iResult = AnalyzeSteps(blNetInstall, pPatch, &blMounted);
    // Only this run's own mount: one that was there before stays.
    if (blMounted)
        UPDTUmount("/tmpRoot");
    return iResult;
}
