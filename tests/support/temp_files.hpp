// Test helpers shared by the sandboxes and the tests: a temporary directory
// under /tmp that is removed with everything in it, whole-file reads and
// writes, the names in a directory, and what a call prints on standard output.
#ifndef TESTS_UNIT_TEMP_FILES_HPP
#define TESTS_UNIT_TEMP_FILES_HPP

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qtest {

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

// Whether there is anything at the path (a dangling link counts).
inline bool Exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Every name in the directory but "." and "..", hidden ones included (so
// that a temporary file left behind shows); empty when it cannot be read.
inline std::set<std::string> DirNames(const std::string &dir) {
    std::set<std::string> out;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (const dirent *e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                out.insert(e->d_name);
        ::closedir(d);
    }
    return out;
}

// What f prints on standard output (stdio and descriptor 1), caught in an
// unnamed file under /tmp; a text no call prints when it cannot be caught.
template <class F> std::string CaptureStdout(F f) {
    std::fflush(stdout);
    std::FILE *tmp = std::tmpfile();
    const int saved = ::dup(1);
    if (tmp == nullptr || saved < 0 || ::dup2(::fileno(tmp), 1) < 0) {
        if (tmp != nullptr)
            std::fclose(tmp);
        if (saved >= 0)
            ::close(saved);
        return "<standard output not caught>";
    }
    f();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::string out;
    std::rewind(tmp);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;)
        out.append(buf, n);
    std::fclose(tmp);
    return out;
}

} // namespace qtest

#endif
