// Puts back the boot loader that a cut-off run saved before it rewrote the
// partition.
#include <sys/stat.h>
#include <unistd.h>

#include "common/backup_mark.h"
#include "common/backup_mark_cxx.hpp"
#include "common/update_dir.hpp"
#include "qlibc/log.h"
#include "uboot/uboot.h"
#include "uboot/uboot_internal.hpp"

extern "C" int UPDTRecoverUnfinishedBootLoader(void) {
    const char *szName = gUBootPatchInfo[0].szFileName;
    char dir[updt::kBootLoaderPathSize], saved[updt::kBootLoaderPathSize];
    if (!updt::BootBackupPath(dir, sizeof dir) ||
        !updt::BootBackupPath(saved, sizeof saved, szName))
        return -1;
    if (updt::BootBackupPassedOver(dir))
        return 0;
    PATCH_INFO back = gUBootPatchInfo[0];
    char dev[32];
    if (updt::MarkLists(updt::HeldDir::Look(dir), szName) != updt::Listing::kListed) {
        // A copy that no mark names belongs to a step that ended (cut off
        // between letting it go and removing it): nothing restores from it.
        // While the partition is erased it may be the only old boot loader
        // left (its mark lost): it stays for whoever puts one back by hand.
        struct stat st;
        if (::lstat(saved, &st) != 0)
            return 0;
        if (FillupPatchInfoWithSpecifiedMTD(&back, dev, sizeof dev) == 0 && updt::AllErased(dev))
            QLOG_ERR("keep [%s]: no mark names it, but %s is erased", saved, dev);
        else if (::unlink(saved) == 0)
            QLOG_ERR("removed [%s], left by a run that had ended its boot loader step", saved);
        return 0;
    }
    // An earlier run was cut off between saving the boot loader and ending:
    // the flash may hold nothing whole. The saved copy goes back first, and
    // is never replaced before that has verified. A copy that fails its
    // check is never written.
    QLOG_ERR("found the saved boot loader of an unfinished update in [%s]: restoring it", dir);
    if (UPDTCheckBootLoaderCopy(dir) != 0) {
        QLOG_ERR("the saved boot loader in [%s] is damaged: nothing is written, the backup is "
                 "kept",
                 dir);
        return -1;
    }
    if (FillupPatchInfoWithSpecifiedMTD(&back, dev, sizeof dev) != 0 ||
        !updt::WriteBackSaved(back, dev, saved)) {
        QLOG_ERR("fail to restore the boot loader of an unfinished update; the saved copy [%s] "
                 "is kept",
                 saved);
        return -1;
    }
    QLOG_ERR("the boot loader is restored from [%s] and verified", saved);
    // The mark goes first: a saved copy without it is only a stray file.
    if (updt::RemoveFromMark(updt::HeldDir::Look(dir), szName) != 0)
        return -1;
    ::unlink(saved);
    return 0;
}
