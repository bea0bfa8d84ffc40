/* The mark that a backup directory (b@ckup, quorb@ckup) is complete and
 * belongs to an update that has not ended yet. It is written and synced
 * before the first erase or install, and cleared only once the run has ended
 * well or its rollback has verified; a later run that finds it must put the
 * old contents back from the backup before anything else, and never delete
 * or overwrite that backup.
 *
 * The mark holds one line per saved name: the name, a tab, the file's size
 * in bytes, a tab and its CRC-32 (eight hexadecimal digits), or the name, a
 * tab and "-" for a name that had nothing to save. A restore checks every
 * file against its line before it writes anything. A mark of an earlier
 * build lists bare names; such a line vouches for a file without proving it.
 *
 * Several steps may share one directory (quorb@ckup holds the boot images
 * and the boot loader's copy): each adds its own names and removes only
 * those, and the mark goes away with its last name.
 *
 * So that a later run finds a marked backup whatever volume or update
 * directory it is given, every marked directory is also named in one file
 * of the system (UPDT_BACKUP_POINTER), by its absolute path, written and
 * synced before the mark and cleared after it. A line outlives its mark only
 * while its directory stays; a run does not go on while a line names a path
 * it cannot look at. */
#ifndef UPDATER_FLASH_BACKUP_MARK_H
#define UPDATER_FLASH_BACKUP_MARK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the mark inside the backup directory. */
#define UPDT_BACKUP_MARK_NAME ".unfinished"
/* The name a new mark is written under before it is renamed over the mark. */
#define UPDT_BACKUP_MARK_TEMP_NAME UPDT_BACKUP_MARK_NAME ".tmp"
/* The file that names every directory holding a mark, one per line. */
#define UPDT_BACKUP_POINTER "/etc/quorupdate.unfinished"

/* What the mark says of one saved file (updt::CheckSavedFile). */
#define UPDT_BACKUP_FILE_BAD (-1)   /* listed, but missing or not as recorded (logged) */
#define UPDT_BACKUP_FILE_UNLISTED 0 /* no mark, or the mark does not list it */
#define UPDT_BACKUP_FILE_SAVED 1    /* there, and as recorded */
#define UPDT_BACKUP_FILE_ABSENT 2   /* the mark says there was nothing to save */

/* The mark itself is read and written only through the directory held
 * open: backup_mark_cxx.hpp. */

/* Reads UPDT_BACKUP_POINTER once, at the start of a run: the marked
 * directories it names are the ones UPDTPointedBackup answers. */
void UPDTLoadBackupPointer(void);
/* The directory named by the pointer whose last component is szBase
 * ("b@ckup", "quorb@ckup") and that is still marked; NULL when there is
 * none. */
const char *UPDTPointedBackup(const char *szBase);
/* Judges every line of UPDT_BACKUP_POINTER before a run writes anything. A
 * line whose path cannot be looked at (its volume is not mounted, or the
 * backup is gone), a line that is no absolute path, or a pointer that cannot
 * be read makes it -1: each is logged with the pointer file, the line and
 * what to do, and nothing is changed. The user is told the same in the
 * extramsg of UPDT_MESSAGE_FILE: the backups that cannot be reached, else
 * the damaged lines, else that the pointer cannot be read. Else
 * 0: the marked directories are read again for UPDTPointedBackup, and the
 * lines that name a directory without a mark (the trace of a run cut off
 * between removing a mark and its line) are taken off. */
int UPDTCheckBackupPointer(void);
/* Takes szDir off UPDT_BACKUP_POINTER, before the directory is removed: 0
 * when the pointer does not name it (any more); -1 (logged) when it may
 * still, and then the directory must stay, or every later run would find a
 * line naming a directory that is gone. */
int UPDTUnlistBackupDir(const char *szDir);
/* Another file in place of UPDT_BACKUP_POINTER, for tests that run outside
 * an appliance; NULL goes back to it. */
void UPDTSetBackupPointerPath(const char *szPath);

#ifdef __cplusplus
}
#endif

#endif
