// Creates a directory with its missing parents, with owner and mode.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "quor/volume.h"

namespace {

bool IsDirectory(const char *szPath) {
    struct stat st {};
    return ::stat(szPath, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// Walks szPath one component at a time and creates each missing one. On success it returns 0 and
// points *ppszStop at the terminator or at a single trailing slash. On failure it returns -1 with
// errno set and *ppszStop at the end of the failing component. uid or gid -1 means the effective
// id; mode -1 means 0777 under the current umask.
extern "C" int QUORFSMkdirP(const char *szPath, const char **ppszStop, int blReplace, int uid,
                            int gid, int mode) {
    if (szPath == nullptr) {
        QLOG_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (*szPath == '\0') {
        QLOG_ERR("Invaild Argument (%s)=[%d]\n", "0 != *szPath", 0);
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // The walk cuts components in place with '\0', so it works on a copy. Offsets in the copy map
    // straight back into szPath for *ppszStop.
    qlibc::unique_malloc<char> copy(::strdup(szPath));
    if (!copy) {
        QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    char *szCopy = copy.get();

    mode_t createMode = 0777;
    bool blMaskChanged = false;
    mode_t oldMask = 0;
    // Clearing the umask makes mkdir apply the given mode exactly. restoreMask puts the old mask
    // back on every return.
    if (mode != -1) {
        createMode = static_cast<mode_t>(mode);
        oldMask = ::umask(0);
        blMaskChanged = true;
    }
    qlibc::scope_exit restoreMask([&] {
        if (blMaskChanged)
            ::umask(oldMask);
    });

    // chown is skipped only when both ids are -1. When just one is given, the other is filled with
    // the effective id.
    const bool blOwner = !(uid == -1 && gid == -1);
    const uid_t owner = uid == -1 ? ::geteuid() : static_cast<uid_t>(uid);
    const gid_t group = gid == -1 ? ::getegid() : static_cast<gid_t>(gid);

    char *p = szCopy;
    // Skipping the leading slash keeps it in the first prefix, so "/a/b" stats "/a" and then
    // "/a/b".
    if (*p == '/')
        ++p;
    for (;;) {
        char *end = std::strchr(p, '/');
        if (end == nullptr)
            end = p + std::strlen(p);
        const char saved = *end;
        // A component followed by one trailing slash is last, so "a/b/" ends at "b" and reports
        // EEXIST rather than ENOTDIR if "b" is a file.
        const bool blLast = saved == '\0' || end[1] == '\0';
        *end = '\0';

        // After the error state is recorded: where the walk stopped, and errno.
        auto fail = [&](int iErrno) {
            if (ppszStop != nullptr)
                *ppszStop = szPath + (end - szCopy);
            errno = iErrno;
            return -1;
        };

        struct stat st {};
        bool blCreate = true;
        // An existing directory keeps its owner and mode. With blReplace, a non-directory is
        // unlinked without checking the result, and a failure shows up in the mkdir that follows.
        if (::stat(szCopy, &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                blCreate = false;
            } else if (blReplace) {
                ::unlink(szCopy);
            } else if (blLast) {
                QLIBC_ERROR(QLIBC_ERR_FILE_EXISTS);
                return fail(EEXIST);
            } else {
                QLIBC_ERROR(QLIBC_ERR_NOT_DIRECTORY);
                return fail(ENOTDIR);
            }
        }
        if (blCreate) {
            if (::mkdir(szCopy, createMode) == 0) {
                if (blOwner && ::chown(szCopy, owner, group) != 0) {
                    // the directory stands; its owner is best effort
                }
            } else if (!(errno == EEXIST && IsDirectory(szCopy))) {
                // EEXIST from a directory created in between by someone else is accepted. Any
                // other error is saved before QLIBC_ERROR can change errno.
                int iErrno = errno;
                QLIBC_ERROR(QLIBC_ERR_MKDIR_FAILED);
                return fail(iErrno);
            }
        }

        *end = saved;
        // This is the same test as blLast, so the walk ends right after the last component is
        // handled.
        if (saved == '\0' || end[1] == '\0') {
            if (ppszStop != nullptr)
                *ppszStop = szPath + (end - szCopy);
            return 0;
        }
        p = end + 1;
    }
}
