/* Volume paths and mounted file systems. */
#ifndef QUOR_VOLUME_H
#define QUOR_VOLUME_H

#include <stdint.h>

#include "qlibc/list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kind of a volume path; distinct bits. */
typedef enum {
    VOLUME_TYPE_INTERNAL = 0x01, /* "/volume" and a number */
    VOLUME_TYPE_X = 0x02,        /* "/volumeX" */
    VOLUME_TYPE_USB = 0x04,      /* "/volumeUSB" */
    VOLUME_TYPE_SATA = 0x08,     /* "/volumeSATA" */
    VOLUME_TYPE_GLUSTER = 0x40   /* "/volumeGluster" */
} VOLUME_TYPE;

typedef struct {
    int32_t iVolNum;
    int32_t type; /* a VOLUME_TYPE */
} VOLUME_PATH_INFO;

typedef struct {
    char szRoot[128];
    int32_t type; /* a VOLUME_TYPE */
} VOLUME_ROOT_INFO;

/* File-system type of a mounted file system. */
typedef enum {
    FS_TYPE_VFAT = 0,
    FS_TYPE_EXT3 = 1, /* also ext2 and tmpfs */
    FS_TYPE_EXT4 = 2,
    FS_TYPE_BTRFS = 3,
    FS_TYPE_NTFS = 5,
    FS_TYPE_CIFS = 6,
    FS_TYPE_HFSPLUS = 7,
    FS_TYPE_ISO9660 = 8,
    FS_TYPE_UDF = 9,
    FS_TYPE_GLUSTERFS = 10,
    FS_TYPE_UBIFS = 11,
    FS_TYPE_GVFS = 12,
    FS_TYPE_AUFS = 13,
    FS_TYPE_NFS = 14,
    FS_TYPE_EXFAT = 18,
    FS_TYPE_EXT2 = 19,
    FS_TYPE_QUORNELTVFS = 20
} FS_TYPE;

/* iMountState */
#define FS_MOUNT_RW 1
#define FS_MOUNT_RO 2

/* One mounted file system. */
typedef struct {
    char szMountPoint[256];
    char szDevice[256];
    uint64_t ullAvailBytes; /* available to unprivileged users */
    uint64_t ullTotalBytes;
    int32_t iMountState; /* FS_MOUNT_RW or FS_MOUNT_RO */
    int32_t iFSType;     /* an FS_TYPE */
    uint64_t ullFreeInodes;
    uint64_t ullTotalInodes;
} FS_INFO;

/* mask bits of FS_PATH_FILTER; a mask of 0 accepts every mount. */
#define FS_PATH_FILTER_RW 0x1
#define FS_PATH_FILTER_RO 0x2

typedef struct {
    const char *szPrefix; /* the mount point must begin with it; NULL: any */
    int32_t mask;
} FS_PATH_FILTER;

/* 1 and pInfo filled for a supported volume path, 0 when it is not one,
 * -1 for a NULL argument. */
int QUORVolumePathParse(const char *szPath, VOLUME_PATH_INFO *pInfo);

/* 0 and pInfo filled with the root of the volume or share that holds the
 * path; -1 when the path lies on none or for a NULL argument. */
int QUORVolumePathRootGet(const char *szPath, VOLUME_ROOT_INFO *pInfo);

/* Bytes available to unprivileged users on the file system of the path;
 * 0 for NULL or when the statistics cannot be read. */
uint64_t QUORFSGetFSAvailSize(const char *szPath);

/* Appends to *ppList the mount points of the mount table that pass the
 * filter (NULL: every one); 0, or -1 when the list is missing or the mount
 * table cannot be read. */
int QUORFSPathEnum(const FS_PATH_FILTER *pFilter, QLIBCSZLIST **ppList);

/* For each path of the list that is a mount point, a record: *pppInfo gets
 * a new array with one slot per item (NULL where there is none). Returns the
 * number of records, or -1 (with *pppInfo set to NULL). The caller frees each
 * record with QUORFSInfoFree, then the array with free(). */
int FSInfoGetAll(QLIBCSZLIST *pList, FS_INFO ***pppInfo);

/* 1 with *ppInfo set when the path is a mount point; 0 when it is not
 * (*ppInfo set to NULL); -1 on failure (*ppInfo untouched). */
int QUORFSInfoGet(const char *szMountPoint, FS_INFO **ppInfo);

/* Releases one record of FSInfoGetAll or QUORFSInfoGet; NULL is allowed. */
void QUORFSInfoFree(FS_INFO *pInfo);

/* Creates every missing directory of the path. 0 on success, -1 on failure.
 * *ppszStop (when given) points into szPath: at the end of the walk on
 * success, just after the component that failed on failure. blReplace lets
 * a non-directory in the way be replaced. uid/gid -1 leave the owner alone;
 * mode -1 means 0777 under the creation mask. */
int QUORFSMkdirP(const char *szPath, const char **ppszStop, int blReplace, int uid, int gid,
                 int mode);

#ifdef __cplusplus
}
#endif

#endif
