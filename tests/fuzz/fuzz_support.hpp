// Shared pieces of the fuzz targets: a reader that takes typed values from the
// front of the input, a private scratch directory, file writing, and the
// check that stops the target as a finding.
#ifndef TESTS_FUZZ_FUZZ_SUPPORT_HPP
#define TESTS_FUZZ_FUZZ_SUPPORT_HPP

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace fuzz {

// Hands out the input from its front; runs dry into zeros and empty texts.
class Input {
  public:
    Input(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    size_t Left() const { return n_; }
    uint8_t Byte() {
        if (n_ == 0)
            return 0;
        --n_;
        return *p_++;
    }
    uint32_t U32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | Byte();
        return v;
    }
    // Up to the next newline (dropped) or the end; NUL bytes stay.
    std::string Line() {
        std::string out;
        while (n_ > 0) {
            char c = static_cast<char>(Byte());
            if (c == '\n')
                break;
            out.push_back(c);
        }
        return out;
    }
    // A text of the length that the next byte gives.
    std::string Text() {
        size_t len = Byte();
        std::string out;
        while (len-- > 0 && n_ > 0)
            out.push_back(static_cast<char>(Byte()));
        return out;
    }
    std::string Rest() {
        std::string out(reinterpret_cast<const char *>(p_), n_);
        p_ += n_;
        n_ = 0;
        return out;
    }

  private:
    const uint8_t *p_;
    size_t n_;
};

// A directory of this process, made on first use and removed at exit.
inline const std::string &ScratchDir() {
    static std::string dir = [] {
        // In memory where there is such a place: the targets write a file
        // for every input.
        char tmplShm[] = "/dev/shm/updater-fuzz-XXXXXX";
        char tmplTmp[] = "/tmp/updater-fuzz-XXXXXX";
        const char *szMade = ::mkdtemp(tmplShm);
        if (szMade == nullptr)
            szMade = ::mkdtemp(tmplTmp);
        if (szMade == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        static std::string made = szMade;
        std::atexit([] {
            std::string cmd = "rm -rf '" + made + "'";
            if (std::system(cmd.c_str()) != 0)
                std::fprintf(stderr, "could not remove %s\n", made.c_str());
        });
        return made;
    }();
    return dir;
}

inline void WriteFile(const std::string &path, const std::string &data) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size() ||
        std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}

// A property that must hold: a finding (a trap the fuzzer reports) when not.
inline void Check(bool bl) {
    if (!bl)
        __builtin_trap();
}

// The text up to its first NUL, as C functions see it.
inline std::string CText(const std::string &s) {
    return s.substr(0, s.find('\0'));
}

} // namespace fuzz

#endif
