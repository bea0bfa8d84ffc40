// Replays fuzz inputs through one target without libFuzzer: each file named on
// the command line, and each file inside a directory named there, is fed once
// to LLVMFuzzerTestOneInput. The normal test run uses it on the committed
// corpora, so that an input that once crashed a parser is tried again in every
// build.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cbData);
extern "C" [[gnu::weak]] int LLVMFuzzerInitialize(int *pArgc, char ***pArgv);

namespace {

// Absolute paths, so that a target may change its working directory.
bool Collect(const char *szArg, std::vector<std::string> &files) {
    char *szReal = ::realpath(szArg, nullptr);
    if (szReal == nullptr) {
        std::fprintf(stderr, "replay: cannot resolve %s\n", szArg);
        return false;
    }
    std::string path = szReal;
    std::free(szReal);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return true;
    }
    DIR *d = ::opendir(path.c_str());
    if (d == nullptr)
        return false;
    std::vector<std::string> found;
    while (struct dirent *e = ::readdir(d)) {
        std::string full = path + "/" + e->d_name;
        if (e->d_name[0] != '.' && ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            found.push_back(full);
    }
    ::closedir(d);
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
    return true;
}

bool ReadFile(const std::string &path, std::vector<uint8_t> &out) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    out.clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
        if (!Collect(argv[i], files))
            return 2;
    if (files.empty()) {
        std::fprintf(stderr, "replay: no inputs\n");
        return 2;
    }
    // Every input is read before the target's init, which may change what
    // this process sees of the file system.
    std::vector<std::vector<uint8_t>> inputs(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!ReadFile(files[i], inputs[i])) {
            std::fprintf(stderr, "replay: cannot read %s\n", files[i].c_str());
            return 2;
        }
    }
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string &path = files[i];
        const std::vector<uint8_t> &data = inputs[i];
        // An exact-size copy, so that the sanitizers see a read past its end.
        auto *pCopy = static_cast<uint8_t *>(std::malloc(data.empty() ? 1 : data.size()));
        if (pCopy == nullptr)
            return 2;
        if (!data.empty())
            std::memcpy(pCopy, data.data(), data.size());
        std::fprintf(stderr, "replay: %s\n", path.c_str());
        LLVMFuzzerTestOneInput(pCopy, data.size());
        std::free(pCopy);
    }
    std::printf("replayed %zu inputs\n", files.size());
    return 0;
}
