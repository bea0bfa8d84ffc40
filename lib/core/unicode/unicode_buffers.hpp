// Working buffers shared by the UTF-8 helpers. Internal.
#ifndef QLIBC_UNICODE_BUFFERS_HPP
#define QLIBC_UNICODE_BUFFERS_HPP

#include <cstdlib>
#include <memory>
#include <unicode/utypes.h>

namespace qlibc::unicode {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using UBuffer = std::unique_ptr<UChar, FreeDeleter>;
using CBuffer = std::unique_ptr<char, FreeDeleter>;

// Upper-cases a UTF-8 text into a new UTF-16 buffer. Returns its length in
// code units, or -1 with the error state recorded.
int UpperUTF16(const char *szSrc, UBuffer &out);

} // namespace qlibc::unicode

#endif
