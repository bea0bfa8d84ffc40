/* The side modes that read the disk or the volume instead of updating. */
#ifndef UPDATER_MODES_H
#define UPDATER_MODES_H

#ifdef __cplusplus
extern "C" {
#endif

/* Compares the package on the volume with the system on the disk (-d). */
int UPDTCheckDiskSystemVersion(void);
/* The pre-update check (-p). */
int UPDTPreUpdateCheck(void);

#ifdef __cplusplus
}
#endif

#endif
