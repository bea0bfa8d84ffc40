// Replaces one file of the boot partition so that it is either wholly old or
// wholly new: the new content goes to a hidden name beside it, is synced, and
// is renamed over the live name, after which the directory is synced.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/boot_file_replace.hpp"
#include "boot/boot_images_internal.hpp"
#include "qlibc/file_io.hpp"

namespace {

bool CopyContent(int in, int out) {
    char buf[64 * 1024];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(in, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!qlibc::write_all(out, buf, static_cast<size_t>(n)))
            return false;
        at += n;
    }
}

} // namespace

namespace updt {

bool BootTempPath(char *buf, std::size_t size, const char *szDir, const char *szName) {
    return qlibc::format_to(buf, size, "%s/.%s%s", szDir, szName, kBootTempSuffix);
}

bool ReplaceBootFile(const char *szSource, const char *szDir, const char *szName) {
    if (szSource == nullptr) {
        errno = ENAMETOOLONG;
        return false;
    }
    qlibc::unique_fd in(::open(szSource, O_RDONLY | O_CLOEXEC));
    if (!in)
        return false;
    return ReplaceBootFileFrom(in.get(), szDir, szName);
}

bool ReplaceBootFileFrom(int sourceFd, const char *szDir, const char *szName) {
    char live[kBootCmdSize], temp[kBootCmdSize];
    if (szDir == nullptr || szName == nullptr || *szName == '\0' ||
        std::strchr(szName, '/') != nullptr ||
        !qlibc::format_to(live, sizeof live, "%s/%s", szDir, szName) ||
        !BootTempPath(temp, sizeof temp, szDir, szName)) {
        errno = ENAMETOOLONG;
        return false;
    }
    struct stat st;
    if (::fstat(sourceFd, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    // The temp file has a fixed name, so that the recovery after a power cut
    // finds one that a cut-off run left.
    qlibc::replace_options opt;
    opt.temp = temp;
    opt.temp_mode = 0644;
    return qlibc::replace_file(
               live, [sourceFd](int out) { return CopyContent(sourceFd, out); },
               qlibc::replace_sync_file | qlibc::replace_sync_dir,
               opt) == qlibc::replace_step::done;
}

} // namespace updt
