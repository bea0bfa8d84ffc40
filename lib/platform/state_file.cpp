// The state file of a stand-in device: where it lies, and its keys.
#include "state_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <vector>

#include "qlibc/file.h"
#include "qlibc/file_io.hpp"

namespace platform {

// A null szDev leaves named_ false and an empty path. device_ is the text after the last slash, or
// the whole path when there is none: "/run/sim/mtd1" gives "mtd1".
StateFile::StateFile(const char *szDev, const char *szStateName) {
    named_ = szDev != nullptr;
    const std::string path(named_ ? szDev : "");
    const std::string::size_type slash = path.rfind('/');
    dir_ = qlibc::parent_dir(path);
    device_ = (slash == std::string::npos) ? path : path.substr(slash + 1);
    path_ = dir_ + "/" + szStateName;
}

// A negative fd or a missing device path is never emulated. The state file is checked on each
// call, so removing it ends emulation.
bool StateFile::Emulates(int fd) const {
    if (fd < 0 || !named_)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    struct stat sst;
    return ::stat(path_.c_str(), &sst) == 0 && S_ISREG(sst.st_mode);
}

// An empty name gives the folder followed by a slash.
std::string StateFile::Beside(const std::string &name) const {
    return !name.empty() && name[0] == '/' ? name : dir_ + "/" + name;
}

// The first call's answer sizes the buffer, plus one byte for the terminator. A key is taken as
// absent when either read answers zero or less.
bool StateFile::Get(const std::string &key, std::string &value) const {
    int cb = QLIBCFileGetKeyValue(path_.c_str(), key.c_str(), nullptr, 0, 0);
    if (cb <= 0)
        return false;
    std::vector<char> buf(static_cast<std::size_t>(cb) + 1);
    if (QLIBCFileGetKeyValue(path_.c_str(), key.c_str(), buf.data(), static_cast<int>(buf.size()),
                             0) <= 0)
        return false;
    value = buf.data();
    return true;
}

bool StateFile::GetNumber(const std::string &key, std::uint64_t &out) const {
    std::string text;
    return Get(key, text) && ParseNumber(text, out);
}

bool StateFile::SetNumber(const std::string &key, std::uint64_t value) const {
    return QLIBCFileSetKeyValue(path_.c_str(), key.c_str(), std::to_string(value).c_str(),
                                nullptr) == 1;
}

// The leading '-' is refused because strtoull would accept and negate it. Base 0 also reads a
// leading 0 as octal: "010" gives 8.
bool ParseNumber(const std::string &text, std::uint64_t &out) {
    if (text.empty() || text[0] == '-')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return false;
    out = v;
    return true;
}

// Each comma-separated item is parsed alone, and malformed items are skipped rather than failing:
// "2,x,5" lists 5.
bool ListsNumber(const std::string &text, unsigned long long k) {
    for (std::size_t pos = 0;;) {
        std::size_t comma = text.find(',', pos);
        std::string item =
            text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        char *end = nullptr;
        errno = 0;
        unsigned long long v = std::strtoull(item.c_str(), &end, 0);
        if (errno == 0 && end != item.c_str() && *end == '\0' && v == k)
            return true;
        if (comma == std::string::npos)
            return false;
        pos = comma + 1;
    }
}

int Fail(int e) {
    errno = e;
    return -1;
}

} // namespace platform
