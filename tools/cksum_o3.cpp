// Stand-in for the appliance's /usr/bin/cksum. With "-o 3" it prints, for each
// file (or standard input), the CRC-32 that zlib's crc32() computes, in
// decimal, the number of bytes read and the name:
//
//   cksum -o 3 FILE...      "<crc> <size> <name>"
//   cksum -o 3              "<crc> <size>" for standard input
//
// Every other invocation is handed over to the machine's own cksum: the
// program "cksum.orig" beside this one, or else /usr/bin/cksum when that is
// not this program itself.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Crc32Table {
    uint32_t v[256];
    constexpr Crc32Table() : v() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            v[i] = c;
        }
    }
};
constexpr Crc32Table kTable;

// Prints one result line; returns false when the input could not be read.
bool Sum(int fd, const char *szName) {
    uint32_t crc = 0xFFFFFFFFu;
    uint64_t total = 0;
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "cksum: %s: %s\n", szName ? szName : "stdin",
                         std::strerror(errno));
            return false;
        }
        for (ssize_t i = 0; i < n; ++i)
            crc = kTable.v[(crc ^ buf[i]) & 0xFF] ^ (crc >> 8);
        total += static_cast<uint64_t>(n);
    }
    crc ^= 0xFFFFFFFFu;
    if (szName != nullptr)
        std::printf("%" PRIu32 " %" PRIu64 " %s\n", crc, total, szName);
    else
        std::printf("%" PRIu32 " %" PRIu64 "\n", crc, total);
    return true;
}

bool SameFile(const char *a, const char *b) {
    struct stat sa, sb;
    return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

[[noreturn]] void HandOver(char *argv[]) {
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir;
    if (n > 0) {
        self[n] = '\0';
        dir = self;
    } else {
        dir = argv[0];
    }
    std::string::size_type slash = dir.rfind('/');
    dir = (slash == std::string::npos) ? std::string(".") : dir.substr(0, slash);
    std::string orig = dir + "/cksum.orig";
    if (::access(orig.c_str(), X_OK) == 0)
        ::execv(orig.c_str(), argv);
    else if (n > 0 && !SameFile("/usr/bin/cksum", self))
        ::execv("/usr/bin/cksum", argv);
    std::fprintf(stderr, "cksum: no cksum program to hand over to\n");
    ::_exit(127);
}

} // namespace

int main(int argc, char *argv[]) {
    int first = 0;
    if (argc >= 3 && std::strcmp(argv[1], "-o") == 0 && std::strcmp(argv[2], "3") == 0)
        first = 3;
    else if (argc >= 2 && std::strcmp(argv[1], "-o3") == 0)
        first = 2;
    if (first == 0)
        HandOver(argv);
    if (first < argc && std::strcmp(argv[first], "--") == 0)
        ++first;

    if (first >= argc)
        return Sum(STDIN_FILENO, nullptr) ? 0 : 1;
    int status = 0;
    for (int i = first; i < argc; ++i) {
        int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "cksum: %s: %s\n", argv[i], std::strerror(errno));
            status = 1;
            continue;
        }
        if (!Sum(fd, argv[i]))
            status = 1;
        ::close(fd);
    }
    if (std::fflush(stdout) != 0)
        status = 1;
    return status;
}
