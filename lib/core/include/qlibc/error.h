/* Per-thread error state and the error codes of both libraries. */
#ifndef QLIBC_ERROR_H
#define QLIBC_ERROR_H

#ifdef __cplusplus
extern "C" {
#endif

#define QLIBC_ERR_BUFFER_TOO_SMALL 0x0100
#define QLIBC_ERR_OUT_OF_MEMORY 0x0200
#define QLIBC_ERR_NO_SUCH_FILE 0x0700
#define QLIBC_ERR_FILE_EXISTS 0x0800
#define QLIBC_ERR_OPEN_FAILED 0x0900
#define QLIBC_ERR_READ_FAILED 0x0A00
#define QLIBC_ERR_WRITE_FAILED 0x0B00
#define QLIBC_ERR_BAD_PARAMETERS 0x0D00
#define QLIBC_ERR_KEY_NOT_FOUND 0x2000
#define QLIBC_ERR_SEEK_FAILED 0x2600
#define QLIBC_ERR_STAT_FAILED 0x2700
#define QLIBC_ERR_RENAME_FAILED 0x2800
#define QLIBC_ERR_OPERATION_FAILED 0x2A00
#define QLIBC_ERR_BAD_PATH 0x3100
#define QLIBC_ERR_OUT_OF_RANGE 0x3200
#define QLIBC_ERR_CHECKSUM_MISMATCH 0x3800
#define QLIBC_ERR_MKDIR_FAILED 0x3C00
#define QLIBC_ERR_BAD_FORMAT 0x4000
#define QLIBC_ERR_UNICODE_CONVERSION 0x8000
#define QLIBC_ERR_SYSTEM_FAILED 0x8100
#define QLIBC_ERR_FORK_FAILED 0x9700
#define QLIBC_ERR_NOT_DIRECTORY 0xA100
#define QLIBC_ERR_OUTPUT_TOO_SMALL 0xBF00
#define QLIBC_ERR_WAIT_FAILED 0xE300

/* Records code, source file base name and line for the calling thread.
 * The file name must be a string constant of the program. */
void QLIBCErrorSet(int iCode, const char *szFile, int iLine);
int QLIBCErrorCodeGet(void);
const char *QLIBCErrorFileGet(void);
int QLIBCErrorLineGet(void);

/* Appends the text and a newline to the file; 0 on success, -1 on failure. */
int QLIBCErrorLogSet(const char *szPath, const char *szText);

#ifdef __cplusplus
}
#endif

#endif
