// Entry points that regain root first and then switch to a user's credentials (by entry, by name,
// by program owner).
#include "cred/cred_internal.h"
#include "qlibc/cred.h"

// The public entry points first regain root, which works after an earlier
// effective-only switch and fails after a full one.

extern "C" bool ResetCredentials(const struct passwd *pPw, bool effectiveOnly) {
    if (pPw == nullptr)
        return false;
    if (!SetEffectiveIds(0, 0)) {
        QLOG_AUTH("ERROR: You shall not pass by ResetCredentials!");
        return false;
    }
    struct passwd copy = *pPw;
    return ApplyCredentials(&copy, effectiveOnly);
}

extern "C" bool ResetCredentialsByName(const char *szName, bool effectiveOnly) {
    if (!SetEffectiveIds(0, 0)) {
        QLOG_AUTH("ERROR: You shall not pass by ResetCredentialsByName!");
        return false;
    }
    return ResetCredentialsByNameImpl(szName, effectiveOnly);
}

extern "C" bool ResetCredentialsByExecutable(const char *szPath, bool follow) {
    if (!SetEffectiveIds(0, 0)) {
        QLOG_AUTH("ERROR: You shall not pass by ResetCredentialsByExecutable!");
        return false;
    }
    return ResetCredentialsByExecutableImpl(szPath, follow);
}

bool ResetCredentialsByName(const std::string &name, bool effectiveOnly) {
    return ResetCredentialsByName(name.c_str(), effectiveOnly);
}

bool ResetCredentialsByExecutable(const std::string &path, bool follow) {
    return ResetCredentialsByExecutable(path.c_str(), follow);
}
