/* Order of the library's start-up constructors. The lock-file table's key
 * and fork handler come first, then the pipe list's fork handler: fork
 * handlers run in the child in the order they were registered. Internal. */
#ifndef QLIBC_INIT_ORDER_H
#define QLIBC_INIT_ORDER_H

#define QLIBC_INIT_PRIORITY_LOCK_TABLE 101
#define QLIBC_INIT_PRIORITY_POPEN_LIST 102

#endif
