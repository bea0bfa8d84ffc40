/* The core support library: every public header in one. */
#ifndef QLIBC_H
#define QLIBC_H

#include "qlibc/cred.h"
#include "qlibc/error.h"
#include "qlibc/list.h"
#include "qlibc/file.h"
#include "qlibc/conf.h"
#include "qlibc/unicode.h"
#include "qlibc/misc.h"
#include "qlibc/lock.h"
#include "qlibc/proc.h"
#include "qlibc/shell.h"

#endif
