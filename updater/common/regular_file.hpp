// The one way a saved file of a backup is opened for reading: never through
// a link, never waiting on a FIFO under its name, and only a regular file.
#ifndef UPDATER_COMMON_REGULAR_FILE_HPP
#define UPDATER_COMMON_REGULAR_FILE_HPP

#include <string>

#include "qlibc/cxx.hpp"

namespace updt {

// The file at path, opened read-only (O_NOFOLLOW, O_NONBLOCK, close-on-exec);
// empty with errno set when it cannot be opened (ELOOP: a link, EINVAL: not
// a regular file).
qlibc::unique_fd OpenRegularFile(const std::string &path);

} // namespace updt

#endif
