// A file made new under a private name in a given directory.
#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc/file_io.hpp"

namespace qlibc {

temp_file make_temp_file(const char *dir, const char *prefix, mode_t mode) {
    temp_file made;
    if (dir == nullptr || prefix == nullptr || dir[0] == '\0') {
        errno = EINVAL;
        return made;
    }
    made.name = std::string(dir) + "/" + prefix + "XXXXXX";
    made.fd.reset(::mkostemp(made.name.data(), O_CLOEXEC));
    if (made.fd && ::fchmod(made.fd.get(), mode) != 0) {
        const int e = errno;
        ::unlink(made.name.c_str());
        made.fd.reset();
        errno = e;
    }
    return made;
}

} // namespace qlibc
