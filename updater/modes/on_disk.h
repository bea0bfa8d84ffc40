/* The on-disk comparison of the install ramdisk and the comparison of dotted
 * version texts. */
#ifndef UPDATER_ON_DISK_H
#define UPDATER_ON_DISK_H

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when szA is the higher version, -1 when it is the lower one, 0 when they
 * are equal or either is NULL. Components are decimal numbers or the words
 * "alpha" < "beta" < "rc" (which rank below a number 0). */
int UPDTCompareVersionString(const char *szA, const char *szB);

#ifdef __cplusplus
}
#endif

#endif
