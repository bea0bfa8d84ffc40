// Helpers shared by the flash sources of the updater. Internal.
#ifndef UPDATER_FLASH_INTERNAL_HPP
#define UPDATER_FLASH_INTERNAL_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/shell_word.hpp"
#include "common/update_dir.hpp"
#include "flash/fis_name.hpp"
#include "common/backup_mark.h"
#include "flash/flash.h"
#include "flash/flash_copy.hpp"
#include "flash/flash_backup.hpp"
#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"
#include "qlibc/log.h"
#include "common/updater.h"

namespace updt {

// Points the directory entry named szName at ulSize bytes from ulBase holding
// ulDataLen bytes of data. A failure is logged as szFunc's (the caller's
// __func__). False on failure.
inline bool SetFisEntry(const char *szName, std::uint32_t ulBase, std::uint32_t ulSize,
                        std::uint32_t ulDataLen, const char *szFunc) {
    FIS_ENTRY_UPDATE entry;
    std::memset(&entry, 0, sizeof entry);
    qlibc::copy_cut(entry.name, QUOR_FIS_NAME_MAX + 1, szName);
    entry.flash_base = ulBase;
    entry.size = ulSize;
    entry.data_length = ulDataLen;
    if (QUORMTDModifyFISEntry(gszDevMtdPartition, &entry) != 0) {
        QLOG_NAMED(LOG_ERR, szFunc, "QUORMTDModifyFISEntry() fail");
        return false;
    }
    return true;
}

// Rows of gPatchInfo whose partition the rewrite has begun to change (its
// place requested); only these are put back by the rollback.
extern bool gblRowTouched[UPDT_PATCH_INFO_MAX];

// The judgement of OpenFlashBackup for a directory already opened with
// qlibc::open_own_dir: out takes its descriptor when it is the system's own.
bool AcceptFlashBackup(const std::string &dir, qlibc::own_dir &&opened, HeldDir &out);

// Puts the saved image held at fdImage (szImage names it in the log) back
// into szDev the way a new image goes in: the partition gets its place
// (ulBase, ulSize), then up to three attempts of unlock, erase of the whole
// device, write and read-back, each reading the file from its start. Logged
// as szFunc's. False on failure.
bool RestorePartition(const char *szDev, int fdImage, const char *szImage, std::uint32_t ulBase,
                      std::uint32_t ulSize, const char *szFunc);

// True when the device holds exactly the bytes of the file held at fd (read
// from its start), and is as long.
bool SameContents(int fd, const char *szDev);

// Writes the saved directory partition held at fd (szSaved names it) back
// whole (its place from rec, the record of "FIS Directory" it holds) the
// way a partition is restored, and compares it. 0, or -1.
int RestoreDirectoryPartition(int fd, const std::string &saved, const FIS_ENTRY &rec,
                              const char *szFunc);

// The directory records of a saved "FIS Directory" image held at fd (read
// from its start, up to the end record); false when it cannot be read or
// has no end record.
bool ReadDirectoryImage(int fd, std::vector<FIS_ENTRY> &out);

} // namespace updt

#endif
