// The program's one-line banner with the build year.
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "qlibc/banner.hpp"
#include "qlibc/cxx.hpp"
#include "qlibc/misc.h"

namespace {

constexpr unsigned char kKey = 0x5A;

// The two fixed texts are kept scrambled in the program and unscrambled a
// character at a time as they are printed.
template <std::size_t N> struct Scrambled {
    std::array<unsigned char, N - 1> bytes{};
    consteval Scrambled(const char (&s)[N]) {
        for (std::size_t i = 0; i + 1 < N; ++i)
            bytes[i] = static_cast<unsigned char>(static_cast<unsigned char>(s[i]) ^ kKey ^ i);
    }
    void Print() const {
        for (std::size_t i = 0; i < bytes.size(); ++i)
            std::putchar(static_cast<unsigned char>(bytes[i] ^ kKey ^ i));
    }
};

constexpr Scrambled kBefore("QOM updater. Copyright (c) ");
constexpr Scrambled kAfter(" the QOM authors. All rights reserved.");

} // namespace

namespace qlibc {

void PrintBannerFor(const char *szBuildDate) {
    char szDate[16] = {};
    copy_cut(szDate, sizeof szDate, szBuildDate);
    const char *szBlank = std::strrchr(szDate, ' ');
    if (szBlank == nullptr)
        return;
    kBefore.Print();
    std::printf("%s", szBlank + 1);
    kAfter.Print();
    std::putchar('\n');
}

} // namespace qlibc

extern "C" void QLIBCPrintBanner(void) {
    qlibc::PrintBannerFor(__DATE__);
}
