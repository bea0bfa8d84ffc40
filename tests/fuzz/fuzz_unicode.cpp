// Fuzz target: the UTF-8 and UTF-16 case helpers on arbitrary bytes, into
// buffers of every kind of size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "qlibc/unicode.h"
#include "qlibc/unicode_icu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cbData) {
    fuzz::Input in(pData, cbData);
    const int cbDst = in.Byte();
    const std::string a = fuzz::CText(in.Line());
    const std::string b = fuzz::CText(in.Rest());

    std::vector<char> dst(static_cast<size_t>(cbDst) + 1, 'x');
    int n = QLIBCUnicodeUTF8StrUpper(a.c_str(), dst.data(), cbDst);
    if (n >= 0 && n < cbDst && std::strlen(dst.data()) != static_cast<size_t>(n))
        __builtin_trap(); // a result that fits is the whole result
    std::vector<char> big(a.size() * 4 + 8);
    QLIBCUnicodeUTF8StrUpper(a.c_str(), big.data(), static_cast<int>(big.size()));

    int cmp = QLIBCUnicodeUTF8StrCaseCmp(a.c_str(), b.c_str());
    int back = QLIBCUnicodeUTF8StrCaseCmp(b.c_str(), a.c_str());
    if (cmp != -2 && back != -2 && cmp != -back)
        __builtin_trap(); // the order must not depend on the side
    if (QLIBCUnicodeUTF8StrCaseCmp(a.c_str(), a.c_str()) > 0)
        __builtin_trap();

    // The same bytes as UTF-16 units, into a block that may have to grow.
    std::vector<UChar> units(b.size() / 2 + 1, 0);
    std::memcpy(units.data(), b.data(), b.size() / 2 * 2);
    int cch = 1 + (cbDst & 7);
    auto *pDst = static_cast<UChar *>(std::malloc(sizeof(UChar) * static_cast<size_t>(cch)));
    if (pDst != nullptr) {
        QLIBCUnicodeUTF16StrUpper(units.data(), &pDst, cch);
        std::free(pDst);
    }
    return 0;
}
