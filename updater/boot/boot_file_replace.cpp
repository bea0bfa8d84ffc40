// Replaces one file of the boot partition so that it is either wholly old or
// wholly new: the new content goes to a hidden name beside it, is synced, and
// is renamed over the live name, after which the directory is synced.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/boot_images_internal.hpp"

namespace {

bool CopyContent(int in, int out) {
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!qlibc::write_all(out, buf, static_cast<size_t>(n)))
            return false;
    }
}

} // namespace

namespace updt {

bool SyncDirectory(const char *szDir) {
    qlibc::unique_fd fd(::open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

bool BootTempPath(char *buf, std::size_t size, const char *szDir, const char *szName) {
    return qlibc::format_to(buf, size, "%s/.%s%s", szDir, szName, kBootTempSuffix);
}

bool ReplaceBootFile(const char *szSource, const char *szDir, const char *szName) {
    char live[kBootCmdSize], temp[kBootCmdSize];
    if (szSource == nullptr || szDir == nullptr || szName == nullptr || *szName == '\0' ||
        std::strchr(szName, '/') != nullptr ||
        !qlibc::format_to(live, sizeof live, "%s/%s", szDir, szName) ||
        !BootTempPath(temp, sizeof temp, szDir, szName)) {
        errno = ENAMETOOLONG;
        return false;
    }
    qlibc::unique_fd in(::open(szSource, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (in)
            errno = EINVAL;
        return false;
    }
    // A temp file left by a run that was cut off is stale: start afresh.
    if (::unlink(temp) != 0 && errno != ENOENT)
        return false;
    qlibc::unique_fd out(::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out)
        return false;
    bool ok = CopyContent(in.get(), out.get()) && ::fsync(out.get()) == 0 &&
              ::close(out.release()) == 0 && ::rename(temp, live) == 0;
    if (!ok) {
        int err = errno;
        ::unlink(temp);
        errno = err;
        return false;
    }
    return SyncDirectory(szDir);
}

} // namespace updt
