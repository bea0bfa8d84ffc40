/* Checksum files: "checksum.quor" lists the files of a directory, one data
 * line per file:
 *
 *   <crc> <size> <name> <sample offset + size> <sample sum>
 *
 * fields separated by blanks or tabs; CRC and size as "/usr/bin/cksum -o 3"
 * prints them; every number a signed 32-bit decimal. An optional totals line
 * "# Quorcksum <sum of sizes> <sum of field 4> <sum of sample sums>" may
 * close the list. Files that cannot be sampled carry fixed values (see
 * QUOR_CKSUM_* below).
 *
 * The functions return 0 or an error code of qlibc/error.h; they log nothing
 * but a scratch file that cannot be made, and leave the error state alone. A
 * verification uses the fixed scratch file /tmp/cksum.tmp, so two must not
 * run at the same time. */
#ifndef QUOR_CHECKSUM_H
#define QUOR_CHECKSUM_H

#ifdef __cplusplus
extern "C" {
#endif

#define QUOR_CHECKSUM_FILE "checksum.quor"
#define QUOR_CKSUM_PROGRAM "/usr/bin/cksum"
#define QUOR_CKSUM_SCRATCH "/tmp/cksum.tmp"
#define QUOR_CKSUM_TOTALS_WORD "Quorcksum"

/* Fixed sample values (field 4, field 5) of files that are not sampled. */
#define QUOR_CKSUM_BLK_OFFSET 117
#define QUOR_CKSUM_BLK_SUM 2552
#define QUOR_CKSUM_CHR_OFFSET 130
#define QUOR_CKSUM_CHR_SUM 1814
#define QUOR_CKSUM_FIFO_OFFSET 51
#define QUOR_CKSUM_FIFO_SUM 1824
#define QUOR_CKSUM_EMPTY_SUM 2767

/* Rows of the list filled by QUORSystemPatchFileGet. */
#define QUOR_PATCH_FILE_ROW 64
#define QUOR_PATCH_EXCLUDE_COUNT 6
/* Files of an update directory that never belong into the recover patch. */
extern const char gszSystemPatchExclude[QUOR_PATCH_EXCLUDE_COUNT][QUOR_PATCH_FILE_ROW];

/* Takes the sample of one file. *pnOffset: in, the field-4 value of the
 * file's line, or a negative number to choose the offset at random; out, the
 * sample offset used. *pnSum: the sum of the (up to four) sampled bytes.
 * *pnSize: the file's size (0 for devices and FIFOs). The outputs are written
 * only on success. A file of 2 GiB or more cannot be described by the format
 * and gives QLIBC_ERR_OUT_OF_RANGE. A writer stores *pnOffset + *pnSize as
 * field 4 and *pnSum as field 5; the offset chosen at random always leaves
 * that sum within the signed 32-bit range. */
int QUORFileSampleSumGet(const char *szPath, int *pnOffset, int *pnSum, int *pnSize);

/* As QUORFileSampleSumGet for the file held open by fd, whatever its name
 * leads to now (a link is what fd holds only when it was opened as one). The
 * file offset of fd is left where it was. */
int QUORFileSampleSumGetFd(int fd, int *pnOffset, int *pnSum, int *pnSize);

/* Checks every line of <szDir>/checksum.quor against the files; the totals
 * line is optional. QLIBC_ERR_BAD_PATH for a NULL or empty directory. */
int QUORChecksumFileVerify(const char *szDir);

/* As QUORChecksumFileVerify; with blStrict the totals line is mandatory. */
int QUORChecksumFileVerifyEx(const char *szDir, int blStrict);

/* Compares the first two words of the first line of /tmp/cksum.tmp with the
 * expected CRC and size texts (exact text comparison). */
int QUORCksumResultCompare(const char *szCrc, const char *szSize);

/* Names the regular files of szDir, except those of gszSystemPatchExclude,
 * into rows of 64 bytes; cbPathInfo is the size of the rows' array in bytes.
 * 0; -1 bad arguments; -5 directory cannot be opened; -7 a name does not fit
 * (no whole row left, or a name longer than 63 characters); the rows counted
 * in *pnCount stay valid after -7. */
int QUORSystemPatchFileGet(const char *szDir, char (*rgszPathInfo)[QUOR_PATCH_FILE_ROW],
                           int cbPathInfo, int *pnCount);

#ifdef __cplusplus
}
#endif

#endif
