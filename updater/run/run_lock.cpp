// The run lock: an exclusive flock on a fixed file, taken without waiting.
#include <cerrno>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "run/run_lock.h"

namespace {

constexpr const char kRunDir[] = "/run";
static_assert(std::string_view(UPDT_RUN_LOCK_PATH).starts_with("/run/"),
              "the lock file lies in the directory made here");

int OpenLockFile() {
    // Closed on exec: a program the run starts and that outlives it (a
    // detached helper of a package, a restarted service) must not keep every
    // later run out until the next boot. The run waits for all of its
    // children, so the lock covers them while it lives.
    return ::open(UPDT_RUN_LOCK_PATH, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
}

} // namespace

extern "C" int UPDTTakeRunLock(void) {
    qlibc::unique_fd fd(OpenLockFile());
    // A system without /run still updates: the directory is made as the
    // system would have it.
    if (!fd && errno == ENOENT) {
        if (::mkdir(kRunDir, 0755) == 0) {
            (void)::chmod(kRunDir, 0755);
            QLOG_ERR("%s was missing: made it for the lock file", kRunDir);
        }
        fd.reset(OpenLockFile());
    }
    if (!fd) {
        int e = errno;
        QLOG_ERR("cannot open the lock file %s, errno = %d, %s: no update run is started",
                 UPDT_RUN_LOCK_PATH, e, std::strerror(e));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        QLOG_ERR("the lock file %s is not a regular file: no update run is started",
                 UPDT_RUN_LOCK_PATH);
        return -1;
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        if (e == EINTR)
            continue;
        if (e == EWOULDBLOCK)
            QLOG_ERR("another update run is in progress (%s is locked): this run ends at "
                     "once and changes nothing",
                     UPDT_RUN_LOCK_PATH);
        else
            QLOG_ERR("cannot lock %s, errno = %d, %s: no update run is started", UPDT_RUN_LOCK_PATH,
                     e, std::strerror(e));
        return -1;
    }
    return fd.release();
}
