/* Serial line setup and the program banner. */
#ifndef QLIBC_MISC_H
#define QLIBC_MISC_H

#ifdef __cplusplus
extern "C" {
#endif

/* 9600 baud, 8N1, no hardware flow control, receiver on, modem lines
 * ignored, no local processing. 0, or -1 for a negative descriptor. */
int QLIBCUartSetup(int fd);
/* Prints the one-line banner with the build year on standard output. */
void QLIBCPrintBanner(void);

#ifdef __cplusplus
}
#endif

#endif
