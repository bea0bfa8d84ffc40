// Whether a directory is one of the run's own: a real directory (not a
// link), owned by the run's user, that no one else may write. Whatever such
// a directory holds was put there by this system; whatever another user
// could have put in it may not be written back to a boot medium.
#ifndef UPDATER_COMMON_OWN_DIR_HPP
#define UPDATER_COMMON_OWN_DIR_HPP

#include <sys/stat.h>

namespace updt {

enum class OwnDirFault {
    none,            // a directory of our own
    absent,          // nothing under the name
    unreadable,      // the name cannot be looked at (errno kept)
    link,            // a symbolic link, wherever it leads
    not_directory,   // another kind of entry
    foreign_owner,   // owned by another user
    others_may_write // group or others may write it
};

// Looks at szPath without following a link at its end; st gets what was
// seen (when the name could be looked at).
OwnDirFault CheckOwnDirectory(const char *szPath, struct stat &st);

// The fault in words, for a log line: "it is a symbolic link"...
const char *OwnDirFaultText(OwnDirFault fault);

} // namespace updt

#endif
