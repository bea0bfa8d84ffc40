// A backup directory held by the descriptor through which it was judged: the
// one way the updater reads, writes and releases a backup (b@ckup,
// quorb@ckup) once it has looked at it. Every operation is relative to what
// is held; the path only names it in the logs and in the backup pointer, so
// that whatever is put under that path afterwards receives and gives
// nothing.
#ifndef UPDATER_COMMON_HELD_DIR_HPP
#define UPDATER_COMMON_HELD_DIR_HPP

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <utility>

#include "qlibc/cxx.hpp"

namespace updt {

class HeldDir {
  public:
    HeldDir() = default;
    HeldDir(qlibc::unique_fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

    // Opens path as it is reached (links on the way followed, as a path
    // always was), for a question about what it holds, never judged: empty
    // (errno set) when nothing, or no directory, is there. What a run takes
    // from or writes into a backup comes through a judged open.
    static HeldDir Look(const std::string &path);

    explicit operator bool() const { return static_cast<bool>(fd_); }
    // The descriptor, for the *at calls and a command run inside it.
    int Fd() const { return fd_.get(); }
    const std::string &Path() const { return path_; }
    // "<path>/<name>", for the logs.
    std::string Show(const std::string &name) const { return path_ + "/" + name; }

    // A file of it as a regular file only: never through a link, never
    // waiting on a FIFO put under the name (qlibc::open_regular).
    qlibc::unique_fd OpenFile(const std::string &name, int flags = O_RDONLY) const;
    // What stands under name, never followed; false with errno set.
    bool StatAt(const std::string &name, struct stat &st) const;
    // unlinkat(2) of name.
    int Unlink(const std::string &name) const;
    // fsync(2) of the directory: its entries reach the medium.
    bool Sync() const;
    // Whether its path still leads to it: a later run finds it by that path.
    bool StillNamed() const;

    void Reset() {
        fd_.reset();
        path_.clear();
    }

  private:
    qlibc::unique_fd fd_;
    std::string path_;
};

} // namespace updt

#endif
