/* Logging and error-recording macros shared by every source file of the
 * project. Internal: C++ only. */
#ifndef QLIBC_LOG_H
#define QLIBC_LOG_H

#include <array>
#include <cstddef>
#include <syslog.h>

#include "qlibc/error.h"

namespace qlibc::detail {
// The error state names a source file by its base name without extension
// ("file_get_key_value"); built at compile time from __FILE_NAME__.
template <std::size_t N> consteval std::array<char, N> SourceStem(const char (&s)[N]) {
    std::array<char, N> out{};
    std::size_t end = N - 1;
    for (std::size_t i = 0; i + 1 < N; ++i)
        if (s[i] == '.')
            end = i;
    for (std::size_t i = 0; i < end; ++i)
        out[i] = s[i];
    return out;
}
} // namespace qlibc::detail

/* Records an error code for the calling thread with this file and line. */
#define QLIBC_ERROR(code)                                                                          \
    do {                                                                                           \
        static constexpr auto qlibcSrcStem_ = ::qlibc::detail::SourceStem(__FILE_NAME__);          \
        QLIBCErrorSet((code), qlibcSrcStem_.data(), __LINE__);                                     \
    } while (0)

/* "%s:%d " prefix: source file name and line. */
#define QLOG(prio, fmt, ...) syslog((prio), "%s:%d " fmt, __FILE_NAME__, __LINE__, ##__VA_ARGS__)
#define QLOG_ERR(fmt, ...) QLOG(LOG_ERR, fmt, ##__VA_ARGS__)
#define QLOG_DEBUG(fmt, ...) QLOG(LOG_DEBUG, fmt, ##__VA_ARGS__)
/* "%s(%d): " prefix: function name and line. */
#define QLOG_FN(prio, fmt, ...) syslog((prio), "%s(%d): " fmt, __func__, __LINE__, ##__VA_ARGS__)

/* The error state appended to a message about a failed library call. */
#define QLIBC_ERRFMT "[0x%04X %s:%d]"
#define QLIBC_ERRARGS QLIBCErrorCodeGet(), QLIBCErrorFileGet(), QLIBCErrorLineGet()

#endif
