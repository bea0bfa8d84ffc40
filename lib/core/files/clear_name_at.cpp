// Clearing whatever stands at a name of a directory held open.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"

namespace qlibc {

bool clear_name_at(int dir_fd, const char *name) {
    if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr ||
        std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        errno = EINVAL;
        return false;
    }
    // The name is cleared from inside the directory itself: the working
    // directory is the one held (never reached through a path), and clear_name
    // takes a bare name in the working directory.
    unique_fd here(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!here)
        return false;
    if (::fchdir(dir_fd) != 0)
        return false;
    const bool ok = clear_name(name);
    const int e = errno;
    if (::fchdir(here.get()) != 0)
        return false;
    errno = e;
    return ok;
}

} // namespace qlibc
