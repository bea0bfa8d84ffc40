/* Switching a root process to the credentials of a user: fully (real,
 * effective and saved ids) or for the effective ids only, so that root can be
 * regained later. All return true on success and false on failure, and log
 * to the authorization facility. */
#ifndef QLIBC_CRED_H
#define QLIBC_CRED_H

#include <pwd.h>
#include <sys/types.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

/* Regain root, then switch to the entry. */
bool ResetCredentials(const struct passwd *pPw, bool effectiveOnly);
/* Regain root, then ResetCredentialsByNameImpl. */
bool ResetCredentialsByName(const char *szName, bool effectiveOnly);
/* Regain root, then ResetCredentialsByExecutableImpl. */
bool ResetCredentialsByExecutable(const char *szPath, bool follow);
/* Look the user name up and switch to it. */
bool ResetCredentialsByNameImpl(const char *szName, bool effectiveOnly);
/* Switch to the owner of the program file (its target when follow is set):
 * effective ids only when the file's group id is 1, fully otherwise. */
bool ResetCredentialsByExecutableImpl(const char *szPath, bool follow);
/* The switch itself: supplementary groups, group id, user id. */
bool ApplyCredentials(const struct passwd *pPw, bool effectiveOnly);
/* initgroups with a message on failure. */
bool InitGroupsChecked(const char *szName, gid_t gid);
/* Sets the effective group id, then the effective user id, where they differ. */
bool SetEffectiveIds(uid_t uid, gid_t gid);
/* Whether a program file with this owner and group gets the effective-only
 * switch: the group id is 1. */
bool KeepSavedIds(uid_t uid, gid_t gid);

#ifdef __cplusplus
}

bool ResetCredentialsByName(const std::string &name, bool effectiveOnly);
bool ResetCredentialsByExecutable(const std::string &path, bool follow);
bool ResetCredentialsByNameImpl(const std::string &name, bool effectiveOnly);
bool ResetCredentialsByExecutableImpl(const std::string &path, bool follow);
#endif

#endif
