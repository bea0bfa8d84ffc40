/* The core support library: every public header in one. */
#ifndef QLIBC_H
#define QLIBC_H

#include "qlibc/error.h"
#include "qlibc/shell.h"

#endif
