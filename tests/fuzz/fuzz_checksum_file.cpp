// Fuzz target: the checksum file of a directory (data lines and the totals
// line), verified against two small files that lines may name.
#include <cstdint>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz_support.hpp"
#include "quor/checksum.h"

namespace {

// The entries of /tmp that the run names: the one that holds the working
// directory, and those that hold the paths of the arguments (corpus
// directories, "-artifact_prefix=..." and the like).
std::set<std::string> TmpEntriesInUse(int argc, char **argv) {
    std::string cwd;
    char sz[PATH_MAX];
    if (::getcwd(sz, sizeof sz) != nullptr)
        cwd = sz;
    std::set<std::string> out;
    auto take = [&](std::string path) {
        if (path.empty())
            return;
        if (path[0] != '/')
            path = cwd + "/" + path;
        static const std::string kTmp = "/tmp/";
        if (path.compare(0, kTmp.size(), kTmp) != 0)
            return;
        std::string entry = path.substr(kTmp.size(), path.find('/', kTmp.size()) - kTmp.size());
        if (!entry.empty() && entry != "." && entry != "..")
            out.insert(entry);
    };
    take(cwd + "/");
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg[0] == '-') {
            std::size_t eq = arg.find('=');
            take(eq == std::string::npos ? "" : arg.substr(eq + 1));
        } else {
            take(arg);
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *pArgc, char ***pArgv) {
    // The check writes its scratch file under a fixed name in /tmp, which
    // other programs of the machine may use at the same time: this process
    // gets a /tmp of its own (a tmpfs in a private mount namespace), and the
    // entries of the machine's /tmp that the run names are bound into it at
    // their places, so that a checkout, corpus or output under /tmp stays
    // where the run expects it. Without the rights for that, /tmp is shared.
    const std::set<std::string> keep = TmpEntriesInUse(*pArgc, *pArgv);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return 0;
    // The machine's /tmp as the new namespace has it, reached after the cover.
    const int hostTmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (hostTmp < 0)
        return 0;
    if (::mount("tmpfs", "/tmp", "tmpfs", 0, "size=64m,mode=1777") != 0) {
        ::close(hostTmp);
        return 0;
    }
    for (const std::string &entry : keep) {
        const std::string from = "/proc/self/fd/" + std::to_string(hostTmp) + "/" + entry;
        const std::string to = "/tmp/" + entry;
        struct stat st {};
        if (::stat(from.c_str(), &st) != 0)
            continue;
        bool made = false;
        if (S_ISDIR(st.st_mode)) {
            made = ::mkdir(to.c_str(), 0700) == 0;
        } else {
            const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            made = fd >= 0 && ::close(fd) == 0;
        }
        if (!made || ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            std::perror(("cannot keep " + to).c_str());
            std::abort();
        }
    }
    ::close(hostTmp);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cbData) {
    fuzz::Input in(pData, cbData);
    const uint8_t flags = in.Byte();
    const std::string &dir = fuzz::ScratchDir();
    static const bool blMade = [&] {
        fuzz::WriteFile(dir + "/zImage", "kernel kernel kernel\n");
        fuzz::WriteFile(dir + "/VERSION", "buildnumber=1\n");
        return true;
    }();
    (void)blMade;
    fuzz::WriteFile(dir + "/" QUOR_CHECKSUM_FILE, in.Rest());
    QUORChecksumFileVerifyEx(dir.c_str(), flags & 1);
    return 0;
}
