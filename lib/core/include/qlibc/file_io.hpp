/* Whole-file writes and comparisons for the project's own C++ code: a file
 * replaced so that its name shows the old or the whole new content at any
 * moment, two files (or a file and a device) compared chunk by chunk, and the
 * safe ways to make, open, test and clear names that others may write.
 * Internal. */
#ifndef QLIBC_FILE_IO_HPP
#define QLIBC_FILE_IO_HPP

#include <cstddef>
#include <fcntl.h>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "qlibc/cxx.hpp"

namespace qlibc {

// What replace_file does besides writing the temp file and renaming it.
enum replace_flags : unsigned {
    replace_keep_owner_mode = 1u << 0, // owner, group and mode bits of options.like
    replace_set_mode = 1u << 1,        // mode bits options.mode
    replace_sync_file = 1u << 2,       // the data reach the medium before the rename
    replace_sync_dir = 1u << 3,        // the rename reaches the medium before success
};

struct replace_options {
    // With replace_keep_owner_mode: the status of the file being replaced.
    const struct stat *like = nullptr;
    // With replace_set_mode: the new file's mode bits.
    mode_t mode = 0;
    // A fixed temp name beside the target, for a writer whose recovery after
    // a power cut must find the temp file by name; whatever stands there is
    // removed first, and the file is created with temp_mode (less the umask)
    // without following a link. Null: a private name "<path>.XXXXXX", made
    // unique by mkostemp with mode 0600.
    const char *temp = nullptr;
    mode_t temp_mode = 0600;
    // The directory that path and temp are taken relative to (AT_FDCWD: as
    // given). A writer that checked a directory once writes into it through
    // its descriptor, whatever its name leads to afterwards. The directory
    // synced is then the one path's last "/" leaves inside it (dir_fd itself
    // for a bare name). A private temp name needs AT_FDCWD (EINVAL).
    int dir_fd = AT_FDCWD;
};

// The step of replace_file that failed; errno holds its cause.
enum class replace_step {
    done,     // the new file stands under the target's name
    create,   // the temp name does not fit, or the temp file cannot be made
    write,    // the writer answered false
    sync,     // fsync of the new file
    owner,    // fchown
    mode,     // fchmod
    close,    // close of the new file
    rename,   // rename over the target
    sync_dir, // fsync of the directory, after the rename
};

// Replaces the file at path by what writer writes to the descriptor it is
// given (open for writing on the temp file, close-on-exec; the writer must
// not close it), in this order: write, sync, owner, mode, close, rename,
// sync of the directory, each as flags ask. rename replaces whatever stands
// at the name, a link included, without following it. On any failure before
// the rename the temp file is removed and the target is left as it was;
// errno then holds the cause of the failed step.
replace_step replace_file(const char *path, const std::function<bool(int fd)> &writer,
                          unsigned flags, const replace_options &options = {});

// The error code (qlibc/error.h) that names a failed step: the temp file not
// made QLIBC_ERR_OPEN_FAILED, the rename QLIBC_ERR_RENAME_FAILED, every other
// step QLIBC_ERR_WRITE_FAILED; 0 for done.
int replace_error_code(replace_step step);

// Syncs a directory's entries to the medium. A link at its last name is not
// followed unless `follow_link` (for a directory the user named, such as the
// volume). False with errno set.
bool sync_directory(const char *dir, bool follow_link = false);

// Clears whatever stands at path, for a fixed name that others may write
// beside (in /tmp): a file, a link, a FIFO, a device node, or a directory
// with everything under it, however deep. Nothing is ever followed: a link
// goes, not what it leads to. A mount point is never crossed: a mount at
// path, or anywhere under it, stops the call (EBUSY) with what lies on the
// far side untouched. The directories that hold path are taken as they are.
// True when nothing stands at path any more (also when nothing stood
// there, or when its directory is missing or no directory); false with
// errno set.
bool clear_name(const char *path);

// A file made new under a private name: its descriptor and its name.
struct temp_file {
    unique_fd fd;     // open for reading and writing, close-on-exec; empty on failure
    std::string name; // "<dir>/<prefix>" and six characters that make it unique
};

// Makes a file that nobody else has a name for: "<dir>/<prefix>XXXXXX" with
// the X's chosen as mkostemp chooses them, so that nothing standing in the
// directory (a file, a link, a FIFO) is ever opened or followed. Its mode is
// set to `mode` (the umask takes nothing away). On failure the fd is empty,
// errno is set and nothing is left behind.
temp_file make_temp_file(const char *dir, const char *prefix, mode_t mode = 0600);

// Opens the regular file at path (taken relative to dir_fd) with flags
// (O_RDONLY, O_WRONLY or O_RDWR, plus O_APPEND or O_TRUNC as wanted; never
// O_CREAT): a link at the name is not followed (ELOOP) and a FIFO or a
// device is never waited on nor kept (EINVAL, as for a directory or any
// other non-regular file). The descriptor is close-on-exec and blocking, as
// a plain open would give it. Empty with errno set on failure.
unique_fd open_regular(const char *path, int flags = O_RDONLY, int dir_fd = AT_FDCWD);

// Whether anything stands at path. A link counts, also one that leads
// nowhere, unless follow_link: then only what it leads to counts.
bool entry_exists(const char *path, bool follow_link = false);

// Whether path names a regular file itself (a link to one does not count).
bool is_regular_entry(const char *path);

// The directory that holds path's last name, as dirname(3) answers it but
// without touching path: "." when there is no "/", "/" for a name in the
// root; slashes at the end of path, and those between the directory and the
// name, are not part of it ("a//b/" gives "a").
std::string parent_dir(std::string_view path);

// What stands at the name of a directory that must be the system's own.
enum class own_dir_fault {
    none,             // a directory of the caller's user that no one else may write
    absent,           // nothing under the name (and not made)
    unreadable,       // the name cannot be looked at or made; own_dir::error says why
    link,             // a symbolic link, wherever it leads
    not_directory,    // another kind of entry
    foreign_owner,    // a directory of another user
    others_may_write, // the caller's own directory, but group or others may write it
};

// The fault in words, for a log line: "it is a symbolic link"...
const char *own_dir_fault_text(own_dir_fault fault);

// A directory held open by descriptor from its check to its use.
struct own_dir {
    // The directory itself (O_DIRECTORY, never through a link), also when it
    // is another user's or others may write it, so that the caller can look
    // inside or put it right; empty for the other faults.
    unique_fd fd;
    own_dir_fault fault = own_dir_fault::unreadable;
    struct stat st {}; // what fd is (or what stood at the name, for a link or another entry)
    bool made = false; // this call made it
    int error = 0;     // errno, for unreadable
};

// Opens the directory at path (relative to dir_fd) without following a link
// at its last name, and says whether it is the caller's own. With `create`,
// a name where nothing stands is made (mkdir mode 0700, so nobody else has a
// right to it in between, then set as settle_own_mode sets it); an entry that
// comes back under the name in between is opened and judged as it is, never
// made again.
own_dir open_own_dir(const char *path, bool create, int dir_fd = AT_FDCWD);

// Whether the name at path (taken relative to dir_fd, its last name never
// followed) still leads to what fd holds: the same file, of the same kind.
// False with errno set (ESTALE when something else stands there now).
bool still_named(const char *path, int fd, int dir_fd = AT_FDCWD);

// Puts a directory (or a file) held by fd right for the caller: mode bits
// `mode` whatever the umask gave it, and no ACL beyond them (the access ACL
// and, on a directory, the default ACL that would hand rights to what is made
// in it are removed; a file system without ACLs has nothing to remove).
// False with errno set.
bool settle_own_mode(int fd, mode_t mode);

// clear_name for the entry name (a bare name, no "/") of the directory held
// open at dir_fd, however that directory is reached by path meanwhile.
bool clear_name_at(int dir_fd, const char *name);

// A source of bytes: reads up to n bytes into p and answers as read(2) does.
using read_fn = std::function<ssize_t(void *p, std::size_t n)>;

// Whether the next `length` bytes of a and b are the same, read chunk by
// chunk (each chunk read in full; a source that ends early or fails counts
// as different). *pAt, when given, receives the offset of the chunk where
// they part (length when they are the same).
bool same_contents(const read_fn &a, const read_fn &b, unsigned long long length, std::size_t chunk,
                   unsigned long long *pAt = nullptr);
// The same for two descriptors read with read(2).
bool same_contents(int fdA, int fdB, unsigned long long length, std::size_t chunk,
                   unsigned long long *pAt = nullptr);

} // namespace qlibc

#endif
