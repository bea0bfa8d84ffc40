// Test helpers shared by the sandboxes and the tests: a temporary directory
// under /tmp that is removed with everything in it, and whole-file reads and
// writes.
#ifndef TESTS_UNIT_TEMP_FILES_HPP
#define TESTS_UNIT_TEMP_FILES_HPP

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace testutil {

// A fresh directory made from the mkdtemp(3) template; path is empty when it
// could not be made.
struct TempDir {
    std::string path;
    explicit TempDir(const std::string &tmpl = "/tmp/qlibc-test-XXXXXX") {
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (const char *p = ::mkdtemp(buf.data()))
            path = p;
    }
    ~TempDir() {
        if (!path.empty())
            (void)!std::system(("rm -rf '" + path + "'").c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// The whole file, or szMissing when it cannot be opened.
inline std::string ReadAll(const std::string &path, const char *szMissing = "") {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return szMissing;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the file's content; false when it could not be written.
inline bool WriteAll(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

} // namespace testutil

#endif
