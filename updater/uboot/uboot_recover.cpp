// Puts back the boot loader that a cut-off run saved before it rewrote the
// partition.
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "common/backup_mark.h"
#include "common/backup_mark_cxx.hpp"
#include "common/update_dir.hpp"
#include "qlibc/log.h"
#include "uboot/uboot.h"
#include "uboot/uboot_internal.hpp"

namespace {

// A copy that no mark names belongs to a step that ended (cut off between
// the release of its line and its removal): nothing restores from it. While
// the partition is erased it may be the only old boot loader left (its mark
// lost): it stays for whoever puts one back by hand. It is removed only from
// the directory of the system's own that the run holds, by its name there.
void RemoveStrayCopy(const updt::HeldDir &held) {
    PATCH_INFO back = gUBootPatchInfo[0];
    const char *szName = back.szFileName;
    struct stat st;
    if (!held.StatAt(szName, st))
        return;
    char dev[32];
    const std::string saved = held.Show(szName);
    if (FillupPatchInfoWithSpecifiedMTD(&back, dev, sizeof dev) == 0 && updt::AllErased(dev))
        QLOG_ERR("keep [%s]: no mark names it, but %s is erased", saved.c_str(), dev);
    else if (held.Unlink(szName) == 0)
        QLOG_ERR("removed [%s], left by a run that had ended its boot loader step", saved.c_str());
}

} // namespace

extern "C" int UPDTRecoverUnfinishedBootLoader(void) {
    const char *szName = gUBootPatchInfo[0].szFileName;
    char dir[updt::kBootLoaderPathSize];
    if (!updt::BootBackupPath(dir, sizeof dir))
        return -1;
    if (updt::BootBackupPassedOver(dir))
        return 0;
    // A question only, asked of whatever the name leads to: where neither a
    // mark nor a copy stands there is nothing to judge or to do.
    bool blMarked;
    {
        const updt::HeldDir look = updt::HeldDir::Look(dir);
        struct stat st;
        blMarked = updt::Marked(look);
        if (!look || (!blMarked && !look.StatAt(szName, st)))
            return 0;
    }
    // From here on only through the directory judged once and held for the
    // rest of the run: whatever is put under its name meanwhile gives and
    // receives nothing. A stray copy in a directory that is not the
    // system's own (a link, another user's, one that others may write) is
    // not the run's to remove; a mark there is not the run's to restore.
    const updt::HeldDir &held = updt::BootLoaderBackup();
    if (!held)
        return blMarked && errno != ENOENT ? -1 : 0;
    switch (updt::MarkLists(held, szName)) {
    case updt::Listing::kUnlisted:
        RemoveStrayCopy(held);
        return 0;
    case updt::Listing::kUnknown:
        // A mark that cannot be read may list it: nothing is written or
        // removed.
        QLOG_ERR("the saved boot loader in [%s] cannot be told from its mark: nothing is "
                 "written, the backup is kept",
                 dir);
        return -1;
    case updt::Listing::kListed:
        break;
    }
    // An earlier run was cut off between saving the boot loader and ending:
    // the flash may hold nothing whole. The saved copy goes back first, and
    // is never replaced before that has verified. A copy that fails its
    // check is never written; the copy written is the one checked.
    QLOG_ERR("found the saved boot loader of an unfinished update in [%s]: restoring it", dir);
    const qlibc::unique_fd copy = updt::CheckedBootLoaderCopy(held);
    if (!copy) {
        QLOG_ERR("the saved boot loader in [%s] is damaged: nothing is written, the backup is "
                 "kept",
                 dir);
        return -1;
    }
    const std::string saved = held.Show(szName);
    PATCH_INFO back = gUBootPatchInfo[0];
    char dev[32];
    if (FillupPatchInfoWithSpecifiedMTD(&back, dev, sizeof dev) != 0 ||
        !updt::WriteBackSaved(back, dev, held, copy.get())) {
        QLOG_ERR("fail to restore the boot loader of an unfinished update; the saved copy [%s] "
                 "is kept",
                 saved.c_str());
        return -1;
    }
    QLOG_ERR("the boot loader is restored from [%s] and verified", saved.c_str());
    // The mark goes first: a saved copy without it is only a stray file.
    if (updt::RemoveFromMark(held, szName) != 0)
        return -1;
    held.Unlink(szName);
    return 0;
}
