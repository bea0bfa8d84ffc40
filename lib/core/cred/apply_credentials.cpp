// The switch of a root process to a user's credentials (groups, group id, user id) and the small
// steps it is made of.
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <unistd.h>

#include "cred/cred_internal.h"
#include "qlibc/cred.h"

namespace qlibc::cred {

ErrorText::ErrorText(int iErr) : m_szBuf{} {
    // The GNU form: the text may be a constant of the C library or the buffer.
    m_szText = strerror_r(iErr, m_szBuf, sizeof(m_szBuf));
}

long LookupBufferSize() {
    long lSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    return lSize == -1 ? 16384 : lSize;
}

} // namespace qlibc::cred

using qlibc::cred::ErrorText;

extern "C" bool KeepSavedIds(uid_t, gid_t gid) {
    return gid == 1;
}

extern "C" bool SetEffectiveIds(uid_t uid, gid_t gid) {
    if (getegid() != gid && setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) != 0)
        return false;
    if (geteuid() != uid && setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) != 0)
        return false;
    return true;
}

extern "C" bool InitGroupsChecked(const char *szName, gid_t gid) {
    if (initgroups(szName, gid) != 0) {
        int iErr = errno;
        QLOG_AUTH("ERROR: initgroups(%s, %d) [%s]", szName, static_cast<int>(gid),
                  ErrorText(iErr).c_str());
        return false;
    }
    return true;
}

extern "C" bool ApplyCredentials(const struct passwd *pPw, bool effectiveOnly) {
    if (pPw == nullptr || pPw->pw_name == nullptr)
        return false;
    if (!InitGroupsChecked(pPw->pw_name, pPw->pw_gid))
        return false;
    if (effectiveOnly)
        return SetEffectiveIds(pPw->pw_uid, pPw->pw_gid);
    if (setresgid(pPw->pw_gid, pPw->pw_gid, pPw->pw_gid) != 0)
        return false;
    return setresuid(pPw->pw_uid, pPw->pw_uid, pPw->pw_uid) == 0;
}
