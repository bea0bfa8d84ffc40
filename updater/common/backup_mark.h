/* The mark that a backup directory (b@ckup, quorb@ckup) is complete and
 * belongs to an update that has not ended yet. It is written and synced
 * before the first erase or install, and cleared only once the run has ended
 * well or its rollback has verified; a later run that finds it must put the
 * old contents back from the backup before anything else, and never delete
 * or overwrite that backup.
 *
 * The mark lists the saved names, one per line. Several steps may share one
 * directory (quorb@ckup holds the boot images and the boot loader's copy):
 * each adds its own names and removes only those, and the mark goes away
 * with its last name. */
#ifndef UPDATER_FLASH_BACKUP_MARK_H
#define UPDATER_FLASH_BACKUP_MARK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the mark inside the backup directory. */
#define UPDT_BACKUP_MARK_NAME ".unfinished"

/* Syncs every listed file of szDir (names one per line in szNames) and the
 * directory, then writes the mark listing them (temporary name, sync,
 * rename, sync of the directory), replacing any earlier mark. 0 or -1. */
int UPDTMarkBackup(const char *szDir, const char *szNames);
/* Like UPDTMarkBackup, but keeps the names the mark lists already, and a
 * listed name without a file is allowed: it stands for "there was nothing to
 * save". 0 or -1. */
int UPDTAddToBackupMark(const char *szDir, const char *szNames);
/* 1 when szDir holds the mark, else 0. */
int UPDTBackupMarked(const char *szDir);
/* 1 when the mark of szDir lists szName, else 0. */
int UPDTBackupMarkLists(const char *szDir, const char *szName);
/* Takes the listed names (one per line) off the mark, the same way it is
 * written; removes the mark when no name is left. 0 (also when there was no
 * mark) or -1. */
int UPDTRemoveFromBackupMark(const char *szDir, const char *szNames);
/* Removes the mark and syncs the directory. 0 (also when there was none)
 * or -1. */
int UPDTClearBackupMark(const char *szDir);

#ifdef __cplusplus
}
#endif

#endif
