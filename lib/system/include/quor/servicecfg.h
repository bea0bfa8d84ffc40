/* Service configurations: one JSON object per service, kept in up to three
 * layer files (default, override, runtime) and read as their merge. */
#ifndef QUOR_SERVICECFG_H
#define QUOR_SERVICECFG_H

#include <stdint.h>

#include <json-c/json.h>

#include "qlibc/list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The layers, lowest first; a later layer replaces whole top-level members. */
typedef int32_t SERVICECFG_CONFIG_TYPE;
#define SERVICECFG_CONFIG_DEFAULT 0  /* must exist and pass the schema */
#define SERVICECFG_CONFIG_OVERRIDE 1 /* optional */
#define SERVICECFG_CONFIG_RUNTIME 2  /* optional */

#define SERVICECFG_DEFAULT_DIR "/usr/quor/etc/quorservice.d"
#define SERVICECFG_ERROR_DIR "/usr/quor/etc/quorservice.d/error"
#define SERVICECFG_DEFAULT_PATH_FMT "/usr/quor/etc/quorservice.d/%s.cfg"
#define SERVICECFG_OVERRIDE_PATH_FMT "/usr/quor/etc/quorservice.override/%s.cfg"
#define SERVICECFG_RUNTIME_PATH_FMT "/run/quorservice/service/%s.cfg"

/* The list-valued items; every operation takes exactly one of them. */
typedef uint32_t SERVICECFG_INFO_TYPE;
#define SERVICECFG_INFO_VOLUME 0x001
#define SERVICECFG_INFO_SHARE 0x002
#define SERVICECFG_INFO_UPSTART 0x004
#define SERVICECFG_INFO_SYSV 0x008
#define SERVICECFG_INFO_REQUIRED_SERVICE 0x010
#define SERVICECFG_INFO_CONFLICT_SERVICE 0x020
#define SERVICECFG_INFO_FIREWALL 0x040
#define SERVICECFG_INFO_CUSTOM 0x080
#define SERVICECFG_INFO_REQUEST_SERVICE 0x100

/* The run state derived from auto_start and pause. */
typedef int32_t SERVICE_RUNKEY;
#define SERVICE_RUNKEY_START 1
#define SERVICE_RUNKEY_STOP 2
#define SERVICE_RUNKEY_PAUSE 3

/* One row of the schema of default files; the table ends with a NULL key. */
typedef struct {
    const char *szKey;    /* the member */
    const char *szParent; /* the enclosing top-level object; NULL: top level */
    int32_t iJsonType;    /* a json_type */
    int32_t blOptional;   /* 1 optional, 0 required */
} SERVICECFG_SCHEMA_ENTRY;

/* Where a list-valued item lives and which layer a change goes to; the
 * table ends with a row whose key is NULL. */
typedef struct {
    SERVICECFG_INFO_TYPE infoType;
    const char *szKey;
    const char *szParent;
    SERVICECFG_CONFIG_TYPE layer;
} SERVICECFG_CONFIG_KEY;

extern const SERVICECFG_SCHEMA_ENTRY gServiceCfgSchema[];
extern const SERVICECFG_CONFIG_KEY gServiceCfgConfigKeyTable[];

/* The path of one layer file of the service. 0, or -1 (bad arguments, or a
 * path that does not fit the buffer). */
int QUORServiceCfgConfigPathGet(SERVICECFG_CONFIG_TYPE type, const char *szServ, char *szPath,
                                int cbPath);
/* 0 when the file is readable JSON that passes the schema, else -1. A layer
 * file larger than 4 MiB is read by none of these functions: it is logged
 * with its size, QLIBC_ERR_OUT_OF_RANGE is set, and the call fails, leaving
 * the file as it is. */
int QUORServiceCfgValidate(const char *szPath);
/* One layer's object (a new reference) or NULL. A missing or unparsable
 * override or runtime file reads as an empty object; one that holds another
 * JSON value is deleted. */
json_object *QUORServiceCfgRootObjectGetByType(const char *szServ, SERVICECFG_CONFIG_TYPE type);
/* The merged configuration (a new reference) or NULL, also when an override
 * or runtime layer is too large to be read. */
json_object *QUORServiceCfgRootObjectGet(const char *szServ);
/* Writes the object as the layer's file, atomically. 0 / -1. The object
 * stays the caller's. */
int QUORServiceCfgRootObjectSet(const char *szServ, json_object *pObj, SERVICECFG_CONFIG_TYPE type);
/* 1 and the value copied (cut to fit) for a top-level string member, 0 when
 * there is none (buffer untouched), -1 on failure or for another type. */
int QUORServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int cbBuf);
/* 0 and the run state, or -1. */
int QUORServiceCfgServiceRunkeyGet(const char *szServ, SERVICE_RUNKEY *pRunkey);
const SERVICECFG_CONFIG_KEY *QUORServiceCfgConfigKeyTableGet(void);
/* Appends the distinct strings of the array member to the list. The list's
 * item count afterwards, 0 when the member is no array, -1 for bad
 * arguments. */
int QUORServiceCfgListGetFromArray(json_object *pObj, const char *szKey, QLIBCSZLIST **ppList);
/* Appends the strings of one list-valued item of the merged configuration
 * to the list. 0 / -1. */
int QUORServiceCfgConfigInfoGet(const char *szServ, SERVICECFG_INFO_TYPE infoType,
                                QLIBCSZLIST **ppList);
/* Replaces the item in the layer that owns it by the list's strings, or
 * removes it when the list is NULL or empty. 0 / -1. */
int QUORServiceCfgConfigInfoSet(const char *szServ, SERVICECFG_INFO_TYPE infoType,
                                const QLIBCSZLIST *pList);
/* Appends the full path of every valid default file to the list and moves
 * invalid ones into the error directory. 0 / -1; a default file too large to
 * be read stays where it is and is passed over (logged with its size). */
int QUORServiceCfgEnum(QLIBCSZLIST **ppList);

#ifdef __cplusplus
}
#endif

#endif
