/* Shared pieces of the credential functions. Internal. */
#ifndef QLIBC_CRED_INTERNAL_H
#define QLIBC_CRED_INTERNAL_H

#include <cstddef>

#include "qlibc/log.h"

namespace qlibc::cred {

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
