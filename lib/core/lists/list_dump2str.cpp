// Joins the strings of a list into one buffer with a separator.
#include <cstring>

#include "qlibc/list.h"
#include "qlibc/log.h"

// Returns the joined length in bytes without the terminator, or -1. Placeholder items are empty
// strings, so each adds only a separator.
extern "C" int QLIBCSzListDump2Str(const QLIBCSZLIST *pList, const char *szSep, char *szBuf,
                                   int cbBuf) {
    if (pList == nullptr || szSep == nullptr || szBuf == nullptr || cbBuf <= 0) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        QLOG_ERR("Parameter error");
        return -1;
    }
    // Zeroing the whole buffer first keeps the text terminated. On QLIBC_ERR_OUTPUT_TOO_SMALL it
    // still holds the items joined so far.
    std::memset(szBuf, 0, static_cast<std::size_t>(cbBuf));
    std::size_t cbSep = std::strlen(szSep);
    std::size_t cbText = 0;
    for (int32_t i = 0; i < pList->nItem; ++i) {
        const char *szItem = pList->rgszItem[i];
        std::size_t cbItem = std::strlen(szItem);
        std::size_t cbAdd = cbItem + (i > 0 ? cbSep : 0);
        // One byte is kept for the terminator. For example, "ab" and "cd" joined by ", " with
        // cbBuf 6 fails at the second item, since its 4 bytes are not fewer than the 4 left.
        if (cbAdd >= static_cast<std::size_t>(cbBuf) - cbText) {
            QLIBC_ERROR(QLIBC_ERR_OUTPUT_TOO_SMALL);
            return -1;
        }
        if (i > 0) {
            std::memcpy(szBuf + cbText, szSep, cbSep);
            cbText += cbSep;
        }
        std::memcpy(szBuf + cbText, szItem, cbItem);
        cbText += cbItem;
    }
    return static_cast<int>(cbText);
}
