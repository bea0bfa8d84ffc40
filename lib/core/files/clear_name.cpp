// Clearing whatever stands at a name, never through a link and never across
// a mount point.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "qlibc/cxx.hpp"
#include "qlibc/file_io.hpp"

namespace qlibc {
namespace {

// How many entries one call may remove or move before it gives up: a tree
// that someone keeps filling while it is cleared must not hold the caller
// for ever.
constexpr unsigned long kBudget = 1ul << 20;

// Whether the directory open at child is the root of a mount, seen from
// the directory open at parent that holds it.
bool IsMountRoot(int parent, int child) {
    struct stat sp, sc;
    if (::fstat(parent, &sp) != 0 || ::fstat(child, &sc) != 0)
        return true; // what cannot be looked at is not entered
    if (sp.st_dev != sc.st_dev)
        return true;
#if defined(STATX_ATTR_MOUNT_ROOT)
    // A bind mount of the same file system keeps the device number.
    struct statx sx;
    if (::statx(child, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, 0, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
    return false;
}

// The names in the directory open at fd, but "." and "..". false with errno
// set when it cannot be read.
bool ListNames(int fd, std::vector<std::string> &names) {
    names.clear();
    unique_fd copy(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy)
        return false;
    unique_dir dir(::fdopendir(copy.get()));
    if (!dir)
        return false;
    copy.release();
    errno = 0;
    while (struct dirent *ent = ::readdir(dir.get())) {
        if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0)
            names.emplace_back(ent->d_name);
        errno = 0;
    }
    return errno == 0;
}

class Clearer {
  public:
    // Removes name in the directory open at parent when it is no directory
    // or an empty one. 1 when it is gone, 0 when it is a directory that
    // holds something or no longer the kind of entry it was a moment ago
    // (the caller looks again), -1 with errno set on a failure.
    static int RemoveEntry(int parent, const char *name) {
        if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT)
            return 1;
        if (errno != EISDIR)
            return -1; // EBUSY: a file with a mount on it
        if (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT)
            return 1;
        // ENOTDIR: a directory a moment ago, something else now. EBUSY: a
        // mount point, which is never removed.
        return errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR ? 0 : -1;
    }

    // Empties the directory open at top: every entry that is no directory
    // or an empty one goes; the entries of a fuller directory are first
    // moved up into top, so that the tree flattens without ever going down
    // more than one level (however deep it is, and whatever is renamed
    // meanwhile, nothing outside top is reached). A mount point anywhere
    // stops it with EBUSY.
    bool Empty(int top) {
        std::vector<std::string> names;
        for (;;) {
            if (!ListNames(top, names))
                return false;
            if (names.empty())
                return true;
            for (const std::string &name : names) {
                if (!Spend())
                    return false;
                int done = RemoveEntry(top, name.c_str());
                if (done < 0)
                    return false;
                if (done == 0 && !LiftFrom(top, name.c_str()))
                    return false;
            }
        }
    }

  private:
    unsigned long budget_ = kBudget;
    unsigned long next_ = 0;

    bool Spend() {
        if (budget_ == 0) {
            errno = ENOTEMPTY;
            return false;
        }
        --budget_;
        return true;
    }

    // Moves every entry of the directory name (in top) into top under a
    // name of its own.
    bool LiftFrom(int top, const char *name) {
        unique_fd child(
            ::openat(top, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!child) {
            // Gone or replaced by something else meanwhile: the next round
            // sees what stands there now.
            return errno == ENOENT || errno == ELOOP || errno == ENOTDIR;
        }
        if (IsMountRoot(top, child.get())) {
            errno = EBUSY;
            return false;
        }
        std::vector<std::string> inner;
        if (!ListNames(child.get(), inner))
            return false;
        for (const std::string &entry : inner) {
            if (!Spend() || !MoveUp(child.get(), entry.c_str(), top))
                return false;
        }
        return true;
    }

    bool MoveUp(int from, const char *entry, int top) {
        for (int tries = 0; tries < 64; ++tries) {
            char fresh[64];
            std::snprintf(fresh, sizeof fresh, ".cleared.%lu", next_++);
            struct stat st;
            if (::fstatat(top, fresh, &st, AT_SYMLINK_NOFOLLOW) == 0)
                continue;
            if (::renameat(from, entry, top, fresh) == 0 || errno == ENOENT)
                return true;
            // EBUSY (a mount point) and EXDEV (another mount) end here.
            if (errno != EEXIST && errno != ENOTEMPTY && errno != EISDIR && errno != ENOTDIR)
                return false;
        }
        errno = EEXIST;
        return false;
    }
};

} // namespace

namespace {

// Clears name in the directory open at parent; name is a bare name.
bool ClearIn(int parent, const std::string &name) {
    Clearer clearer;
    // What stands at the name may be replaced while it is cleared: each
    // round looks again, a few rounds at most.
    for (int round = 0; round < 8; ++round) {
        int done = Clearer::RemoveEntry(parent, name.c_str());
        if (done != 0)
            return done > 0;
        unique_fd dir(::openat(parent, name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!dir) {
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR)
                continue;
            return false;
        }
        if (IsMountRoot(parent, dir.get())) {
            errno = EBUSY;
            return false;
        }
        if (!clearer.Empty(dir.get()))
            return false;
    }
    errno = ENOTEMPTY;
    return false;
}

bool BareName(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

} // namespace

bool clear_name(const char *path) {
    if (path == nullptr || path[0] == '\0') {
        errno = EINVAL;
        return false;
    }
    const std::string full(path);
    const std::size_t slash = full.rfind('/');
    const std::string parentPath = parent_dir(full);
    const std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    if (!BareName(name)) {
        errno = EINVAL;
        return false;
    }
    unique_fd parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        // No directory to hold the name (gone, or something else in its
        // place): nothing stands at it, and the caller's own step says
        // what follows.
        return errno == ENOENT || errno == ENOTDIR;
    }
    return ClearIn(parent.get(), name);
}

bool clear_name_at(int dir_fd, const char *name) {
    if (name == nullptr || !BareName(name) || dir_fd < 0) {
        errno = EINVAL;
        return false;
    }
    return ClearIn(dir_fd, name);
}

} // namespace qlibc
