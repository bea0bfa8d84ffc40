// Writing one file of a boot partition so that the file there is always
// either the old one or the whole new one.
#ifndef UPDATER_BOOT_FILE_REPLACE_HPP
#define UPDATER_BOOT_FILE_REPLACE_HPP

#include <cstddef>

namespace updt {

// Suffix of the hidden name "<dir>/.<name>.new" that a boot file is written
// under before it is renamed over "<dir>/<name>".
constexpr const char *kBootTempSuffix = ".new";

// "<dir>/.<name>.new"; false when it does not fit.
bool BootTempPath(char *buf, std::size_t size, const char *szDir, const char *szName);

// Copies szSource to "<szDir>/<szName>" so that the file there is either the
// old one or the whole new one at any moment: written under the hidden temp
// name, synced, renamed over the live name, then the directory synced. The
// temp file is removed on failure. False with errno set on failure.
bool ReplaceBootFile(const char *szSource, const char *szDir, const char *szName);

// The same from a file held open: read from its start with pread(2), its
// offset left as it is, so that what the caller checked through the
// descriptor is what is written.
bool ReplaceBootFileFrom(int sourceFd, const char *szDir, const char *szName);

} // namespace updt

#endif
