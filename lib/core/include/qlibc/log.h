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

/* The one family of logging macros. Every diagnostic of the libraries and of
 * the updater goes to the system log through one of them; each prefix shape
 * the messages are known by has its own macro, so that no call builds a
 * prefix by hand. Line numbers are those of the call.
 *
 *   QLOG_TEXT(prio, fmt, ...)               "text"                   no prefix
 *   QLOG(prio, fmt, ...)                    "file.cpp:42 text"       source file and line
 *   QLOG_ERR(fmt, ...), QLOG_DEBUG(...)     QLOG at error or debug priority
 *   QLOG_FN(prio, fmt, ...)                 "Function(42): text"     function and line
 *   QLOG_AT(prio, where, line, fmt, ...)    "where(42): text"        a helper logging as its
 *                                                                    caller, or a file name
 *   QLOG_PLACE(prio, where, line, fmt, ...) "where(42)text"          the same without ": "
 *   QLOG_NAMED(prio, name, fmt, ...)        "name: text"             usually __func__
 *   QLOG_SRC_FN(prio, src, fn, fmt, ...)    "src:42(fn) text"        the flash rewrite's steps
 *   QLOG_FILE_FN(prio, fmt, ...)            "file.cpp:42 Function(42): text"
 *   QLOG_FILE_PLACE(prio, fmt, ...)         "file.cpp:42 Function(42)text"   without ": "
 *   QLOG_AUTH(fmt, ...)                     "text" at the authorization facility, error
 *                                           priority (the credential functions)
 */
#define QLOG_TEXT(prio, fmt, ...) syslog((prio), fmt, ##__VA_ARGS__)
#define QLOG(prio, fmt, ...) QLOG_TEXT((prio), "%s:%d " fmt, __FILE_NAME__, __LINE__, ##__VA_ARGS__)
#define QLOG_ERR(fmt, ...) QLOG(LOG_ERR, fmt, ##__VA_ARGS__)
#define QLOG_DEBUG(fmt, ...) QLOG(LOG_DEBUG, fmt, ##__VA_ARGS__)
#define QLOG_PLACE(prio, where, line, fmt, ...)                                                    \
    QLOG_TEXT((prio), "%s(%d)" fmt, (where), (line), ##__VA_ARGS__)
#define QLOG_AT(prio, where, line, fmt, ...)                                                       \
    QLOG_PLACE((prio), (where), (line), ": " fmt, ##__VA_ARGS__)
#define QLOG_FN(prio, fmt, ...) QLOG_AT((prio), __func__, __LINE__, fmt, ##__VA_ARGS__)
#define QLOG_NAMED(prio, name, fmt, ...) QLOG_TEXT((prio), "%s: " fmt, (name), ##__VA_ARGS__)
#define QLOG_SRC_FN(prio, src, fn, fmt, ...)                                                       \
    QLOG_TEXT((prio), "%s:%d(%s) " fmt, (src), __LINE__, (fn), ##__VA_ARGS__)
#define QLOG_FILE_PLACE(prio, fmt, ...)                                                            \
    QLOG((prio), "%s(%d)" fmt, __func__, __LINE__, ##__VA_ARGS__)
#define QLOG_FILE_FN(prio, fmt, ...) QLOG_FILE_PLACE((prio), ": " fmt, ##__VA_ARGS__)
#define QLOG_AUTH(fmt, ...) QLOG_TEXT(LOG_AUTH | LOG_ERR, fmt, ##__VA_ARGS__)

/* The error state appended to a message about a failed library call. */
#define QLIBC_ERRFMT "[0x%04X %s:%d]"
#define QLIBC_ERRARGS QLIBCErrorCodeGet(), QLIBCErrorFileGet(), QLIBCErrorLineGet()

#endif
