/* Whether the lock table's thread key exists. Internal. */
#ifndef QLIBC_LOCK_TABLE_KEY_H
#define QLIBC_LOCK_TABLE_KEY_H

// Set by the start-up once the key is created; without it gFileLockTableKey
// may hold any value, another component's key among them, and is never used.
extern bool gblFileLockTableKeyReady;

#endif
