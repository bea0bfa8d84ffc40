// Working buffers shared by the UTF-8 helpers. Internal.
#ifndef QLIBC_UNICODE_BUFFERS_HPP
#define QLIBC_UNICODE_BUFFERS_HPP

#include <unicode/utypes.h>

#include "qlibc/cxx.hpp"

namespace qlibc::unicode {

using UBuffer = qlibc::unique_malloc<UChar>;
using CBuffer = qlibc::unique_malloc<char>;

// Upper-cases a UTF-8 text into a new UTF-16 buffer. Returns its length in
// code units, or -1 with the error state recorded.
int UpperUTF16(const char *szSrc, UBuffer &out);

} // namespace qlibc::unicode

#endif
