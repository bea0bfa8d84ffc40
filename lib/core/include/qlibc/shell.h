/* Quoting of texts for shell command lines. */
#ifndef QLIBC_SHELL_H
#define QLIBC_SHELL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the text as one shell word: between single quotes, each ' inside
 * written as '\''. Every path or name that comes from outside the program
 * goes through this before it is placed in a command line. Returns the
 * length of the quoted text; -1 when an argument is NULL
 * (QLIBC_ERR_BAD_PARAMETERS) or the quoted text does not fit the buffer
 * (QLIBC_ERR_OUTPUT_TOO_SMALL). After a failure the buffer holds the empty
 * string when it has room for one, never a cut word. A buffer of
 * 4 * strlen(text) + 3 bytes always suffices. */
int QLIBCShellQuote(const char *szText, char *szOut, size_t cbOut);

#ifdef __cplusplus
}
#endif

#endif
