/* Key=value files, line tests and listings of directories and sections. */
#ifndef QLIBC_FILE_H
#define QLIBC_FILE_H

#include <stdio.h>

#include "qlibc/list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Flags of QLIBCFileGetKeyValue. */
#define QLIBC_KV_LAST 0x001 /* the last matching line with a value wins */

/* Flags of QLIBCFileLineMatch and QLIBCFileEnumDir. */
#define QLIBC_MATCH_PREFIX 0x002 /* the pattern starts the line (wins over SUFFIX) */
#define QLIBC_MATCH_SUFFIX 0x004 /* the pattern ends the line, before its last newline */
#define QLIBC_ENUM_DIR 0x040     /* list directories */
#define QLIBC_ENUM_FILE 0x080    /* list regular files */
#define QLIBC_MATCH_NOCASE 0x400 /* compare the upper-cased texts */

/* Looks up a key. Returns the value's length plus one, 0 when the key has no
 * value, -1 on error. szValue may be NULL only with cbValue 0 (length only). */
int QLIBCFileGetKeyValue(const char *szPath, const char *szKey, char *szValue, int cbValue,
                         int flags);
/* 1 when the key's value equals szExpect ignoring ASCII case, the default when
 * the key has no value, 0 when it differs or on any error. */
int QLIBCFileCheckKeyValue(const char *szPath, const char *szKey, const char *szExpect,
                           int iDefault);
/* 1 when the line holds the key. Cuts the line at its first "=": pass a copy. */
int QLIBCFileLineKeyMatch(char *szLine, const char *szKey);
/* strsep() that skips empty tokens. */
char *QLIBCStrSep(char **pszCursor, const char *szDelim);
/* Trims TAB, LF, CR and SPACE and then one pair of enclosing double quotes.
 * In place when szDst is NULL or szSrc. Returns the new length or -1. */
int QLIBCStringTrimSpace(char *szSrc, char *szDst);
/* 1 when the path names an existing regular file (links followed). */
int QLIBCFileExist(const char *szPath);

/* Sets a key: replaces its line or appends one; an existing file is replaced
 * through a temporary file and rename, keeping owner and mode. szFormat takes
 * the key and the value as two strings; NULL means "%s=%s\n".
 * Returns 1 on success, -1 on failure. */
int QLIBCFileSetKeyValue(const char *szPath, const char *szKey, const char *szValue,
                         const char *szFormat);
/* Creates an empty file unless a regular file exists. 0 or -1. */
int QLIBCFileTouch(const char *szPath);

/* 1 when the line matches the pattern under the flags, else 0. */
int QLIBCFileLineMatch(const char *szLine, const char *szPattern, int flags);
/* Appends the names of the matching entries of a directory to the list.
 * Returns the list's item count afterwards, or -1. */
int QLIBCFileEnumDir(const char *szDir, const char *szPattern, QLIBCSZLIST **ppList, int flags);
/* Appends the names of the file's [section] lines to the list. Returns the
 * list's item count afterwards, or -1. */
int QLIBCFileEnumSection(const char *szPath, QLIBCSZLIST **ppList);
/* As QLIBCFileEnumSection for a file open for reading, from where it stands
 * to its end; the stream stays open. */
int QLIBCFileEnumSectionStream(FILE *f, QLIBCSZLIST **ppList);
/* 1 when the first cbLine bytes of the line form a [section] header. */
int QLIBCFileLineIsSection(const char *szLine, int cbLine);

#ifdef __cplusplus
}
#endif

#endif
