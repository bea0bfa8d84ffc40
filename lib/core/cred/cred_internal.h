/* Shared pieces of the credential functions. Internal. */
#ifndef QLIBC_CRED_INTERNAL_H
#define QLIBC_CRED_INTERNAL_H

#include <cstddef>
#include <syslog.h>

namespace qlibc::cred {

// Every credential message goes to the authorization facility, without a
// source-file prefix.
#define QLOG_AUTH(fmt, ...) syslog(LOG_AUTH | LOG_ERR, fmt, ##__VA_ARGS__)

// The text of an error number, as the messages show it.
class ErrorText {
  public:
    explicit ErrorText(int iErr);
    const char *c_str() const { return m_szText; }

  private:
    char m_szBuf[8192];
    const char *m_szText;
};

// Size of a user-database lookup buffer.
long LookupBufferSize();

} // namespace qlibc::cred

#endif
