// Looks the user up (by name, or as the owner of a program file) and switches to its credentials.
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

#include "cred/cred_internal.h"
#include "qlibc/cred.h"
#include "qlibc/cxx.hpp"

using qlibc::cred::ErrorText;

namespace {
using LookupBuffer = qlibc::unique_malloc<char>;

LookupBuffer AllocLookupBuffer(long &lSize) {
    lSize = qlibc::cred::LookupBufferSize();
    LookupBuffer buf(static_cast<char *>(std::malloc(static_cast<size_t>(lSize))));
    if (!buf) {
        int iErr = errno;
        QLOG_AUTH("ERROR: malloc(%ld) [%s]", lSize, ErrorText(iErr).c_str());
    }
    return buf;
}

// A user's entry and the buffer that holds its texts.
struct UserEntry {
    LookupBuffer buf;
    struct passwd pw {};
};

// Looks a user up with lookup(&pw, buffer, size, &pResult) (getpwnam_r or
// getpwuid_r) in a buffer of its own. false when no buffer could be had or
// no entry came back; notFound(the lookup's answer) logs the latter.
template <class Lookup, class NotFound>
bool LookUpUser(UserEntry &user, Lookup lookup, NotFound notFound) {
    long lSize = 0;
    user.buf = AllocLookupBuffer(lSize);
    if (!user.buf)
        return false;
    struct passwd *pResult = nullptr;
    int iRet = lookup(&user.pw, user.buf.get(), static_cast<size_t>(lSize), &pResult);
    if (pResult == nullptr) {
        notFound(iRet);
        return false;
    }
    user.pw = *pResult;
    return true;
}
} // namespace

extern "C" bool ResetCredentialsByNameImpl(const char *szName, bool effectiveOnly) {
    if (szName == nullptr)
        return false;
    UserEntry user;
    auto lookup = [&](passwd *pPw, char *pBuf, size_t cbBuf, passwd **ppResult) {
        return getpwnam_r(szName, pPw, pBuf, cbBuf, ppResult);
    };
    auto notFound = [&](int iRet) {
        QLOG_AUTH("ERROR: getpwnam(%s) [%s]", szName,
                  iRet == 0 ? "Name not found" : ErrorText(iRet).c_str());
    };
    return LookUpUser(user, lookup, notFound) && ApplyCredentials(&user.pw, effectiveOnly);
}

extern "C" bool ResetCredentialsByExecutableImpl(const char *szPath, bool follow) {
    if (szPath == nullptr) {
        QLOG_AUTH("ERROR: path shall NOT be NULL");
        return false;
    }
    struct stat st {};
    if ((follow ? stat(szPath, &st) : lstat(szPath, &st)) != 0) {
        int iErr = errno;
        QLOG_AUTH("ERROR: stat(%s) [%s]", szPath, ErrorText(iErr).c_str());
        return false;
    }
    UserEntry user;
    auto lookup = [&](passwd *pPw, char *pBuf, size_t cbBuf, passwd **ppResult) {
        return getpwuid_r(st.st_uid, pPw, pBuf, cbBuf, ppResult);
    };
    auto notFound = [&](int iRet) {
        QLOG_AUTH("ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid),
                  iRet == 0 ? "UID not found" : ErrorText(iRet).c_str());
    };
    if (!LookUpUser(user, lookup, notFound))
        return false;
    // The file's group only decides the strength; the ids are the owner's.
    bool effectiveOnly = KeepSavedIds(st.st_uid, st.st_gid);
    return ApplyCredentials(&user.pw, effectiveOnly);
}

bool ResetCredentialsByNameImpl(const std::string &name, bool effectiveOnly) {
    return ResetCredentialsByNameImpl(name.c_str(), effectiveOnly);
}

bool ResetCredentialsByExecutableImpl(const std::string &path, bool follow) {
    return ResetCredentialsByExecutableImpl(path.c_str(), follow);
}
