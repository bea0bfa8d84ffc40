#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

#include "cred/cred_internal.h"
#include "qlibc/cred.h"

using qlibc::cred::ErrorText;

namespace {
struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};
using LookupBuffer = std::unique_ptr<char, FreeDeleter>;

LookupBuffer AllocLookupBuffer(long &lSize) {
    lSize = qlibc::cred::LookupBufferSize();
    LookupBuffer buf(static_cast<char *>(std::malloc(static_cast<size_t>(lSize))));
    if (!buf) {
        int iErr = errno;
        QLOG_AUTH("ERROR: malloc(%ld) [%s]", lSize, ErrorText(iErr).c_str());
    }
    return buf;
}
} // namespace

extern "C" bool ResetCredentialsByNameImpl(const char *szName, bool effectiveOnly) {
    if (szName == nullptr)
        return false;
    long lSize = 0;
    LookupBuffer buf = AllocLookupBuffer(lSize);
    if (!buf)
        return false;
    struct passwd pw {};
    struct passwd *pResult = nullptr;
    int iRet = getpwnam_r(szName, &pw, buf.get(), static_cast<size_t>(lSize), &pResult);
    if (pResult == nullptr) {
        QLOG_AUTH("ERROR: getpwnam(%s) [%s]", szName,
                  iRet == 0 ? "Name not found" : ErrorText(iRet).c_str());
        return false;
    }
    struct passwd copy = *pResult;
    return ApplyCredentials(&copy, effectiveOnly);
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
    long lSize = 0;
    LookupBuffer buf = AllocLookupBuffer(lSize);
    if (!buf)
        return false;
    struct passwd pw {};
    struct passwd *pResult = nullptr;
    int iRet = getpwuid_r(st.st_uid, &pw, buf.get(), static_cast<size_t>(lSize), &pResult);
    if (pResult == nullptr) {
        QLOG_AUTH("ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid),
                  iRet == 0 ? "UID not found" : ErrorText(iRet).c_str());
        return false;
    }
    // The file's group only decides the strength; the ids are the owner's.
    bool effectiveOnly = KeepSavedIds(st.st_uid, st.st_gid);
    struct passwd copy = *pResult;
    return ApplyCredentials(&copy, effectiveOnly);
}

bool ResetCredentialsByNameImpl(const std::string &name, bool effectiveOnly) {
    return ResetCredentialsByNameImpl(name.c_str(), effectiveOnly);
}

bool ResetCredentialsByExecutableImpl(const std::string &path, bool follow) {
    return ResetCredentialsByExecutableImpl(path.c_str(), follow);
}
