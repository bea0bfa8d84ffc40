// The RedBoot flash branch of the update run and its rollback.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "flash/flash.h"
#include "flash/flash_branch.h"
#include "flash/flash_internal.hpp"
#include "common/progress.h"
#include "qlibc/log.h"
#include "common/updater.h"

// Runs the flash steps in order: read the FIS directory, fill the patch info, check the layout,
// back up the old partitions, then patch. *pNext is set to the common end first, so every early
// failure leaves it there; only a failed patch asks for rollback.
extern "C" int UPDTRedBootBranch(UPDT_FLASH_STATE *pState, UPDT_NEXT_STEP *pNext) {
    UPDT_NEXT_STEP next = UPDT_NEXT_COMMON_END;
    if (pNext != nullptr)
        *pNext = next;
    if (pState == nullptr)
        return UPDT_ERR_MTD_INFO;

    // A marked backup of an unfinished update is put back first; the flash
    // read below is then the one from before that update.
    if (UPDTRecoverUnfinishedFlash() != 0)
        return UPDT_ERR_BACKUP;

    int cbTable = 0;
    // With no buffer and size 0 this call only reports the directory's byte size in cbTable.
    if (QUORMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &cbTable) < 0) {
        QLOG_ERR("fail to get partition info");
        return UPDT_ERR_MTD_INFO;
    }
    // Room for at least one record, so that an empty directory is not read
    // in count mode; the read below then refuses the buffer size 0.
    std::vector<FIS_ENTRY> table;
    try {
        // Rounds the byte size up to whole records, and a cbTable of 0 still yields one record.
        table.resize(std::max<std::size_t>(
            (static_cast<std::size_t>(cbTable) + sizeof(FIS_ENTRY) - 1) / sizeof(FIS_ENTRY), 1));
    } catch (const std::bad_alloc &) {
        // bad_alloc carries no errno, so ENOMEM is logged directly.
        const int e = ENOMEM;
        QLOG_ERR("malloc fail, errno = %d, %s", e, std::strerror(e));
        return UPDT_ERR_BOOT_PARTITION;
    }
    int cbUsed = 0;
    int nEntries = QUORMTDGetPartitionInfo(gszDevMtdPartition, table.data(), cbTable, &cbUsed);
    if (nEntries < 0) {
        QLOG_ERR("fail to get partition info");
        return UPDT_ERR_MTD_INFO;
    }
    // Trims the vector to the record count the read returned.
    table.resize(static_cast<std::size_t>(nEntries));
    // The records are kept in pState so that UPDTRedBootRollBack later restores from the same
    // directory; pTable is taken after the move, from the stored vector.
    pState->records = std::move(table);
    const FIS_ENTRY *pTable = pState->records.data();
    QLOG_ERR("number of partitions = [%d]", nEntries);
    for (int i = 0; i < nEntries; ++i)
        QLOG_ERR("[%s]  0x%08X  0x%08X  0x%08X\n", updt::FisName(pTable[i]).data(),
                 pTable[i].flash_base, pTable[i].size, pTable[i].data_length);

    // Progress runs 60, 70, 80 on eMMC boot and 10, 20, 60 otherwise, then 100 on success.
    UPDTSetProgress(UPDT_STAGE_PATCH, gblEmmcBoot ? 60 : 10);
    if (UPDTInitPatchInfo(pTable, nEntries) != 0) {
        QLOG_ERR("fail to initialize patch info ");
        return UPDT_ERR_PATCH_INFO;
    }
    if (UPDTCheckFlashLayout(pTable, nEntries) != 0) {
        QLOG_ERR("fail to initialize patch info ");
        return UPDT_ERR_PATCH_INFO;
    }
    UPDTSetProgress(UPDT_STAGE_PATCH, gblEmmcBoot ? 70 : 20);
    // A group update skips the backup of the old partitions.
    if (!gblGroupUpdate && UPDTBackupOldPartition(pTable, nEntries) != 0) {
        QLOG_ERR("fail to backup old patch info ");
        return UPDT_ERR_BACKUP;
    }
    UPDTSetProgress(UPDT_STAGE_PATCH, gblEmmcBoot ? 80 : 60);
    if (UPDTDoPatch(pTable, nEntries) != 0) {
        QLOG_ERR("fail to patch new binaries!!");
        if (pNext != nullptr)
            *pNext = UPDT_NEXT_ROLLBACK;
        return UPDT_ERR_OLD_SYSTEM_OR_PATCH;
    }
    UPDTSetProgress(UPDT_STAGE_PATCH, 100);
    if (pNext != nullptr)
        *pNext = UPDT_NEXT_CONTINUE;
    return UPDT_OK;
}

extern "C" int UPDTRedBootRollBack(UPDT_FLASH_STATE *pState) {
    // With no stored records the branch failed before reading the directory, so there is nothing
    // to restore and 0 is returned.
    if (pState == nullptr || pState->records.empty())
        return 0;
    if (UPDTRollBack(pState->records.data(), static_cast<int>(pState->records.size())) < 0) {
        QLOG_ERR("UPDTRollBack() fail");
        return -1;
    }
    return 0;
}
