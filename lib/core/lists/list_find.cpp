// Finding a string in a list: binary search in a sorted range, or a plain scan.
#include <cstring>

#include "qlibc/list.h"
#include "qlibc/log.h"
#include "qlibc/unicode.h"

extern "C" int QLIBCSzListBSearch(const QLIBCSZLIST *pList, int idxLast, int idxFirst,
                                  const char *sz, int blCaseInsensitive) {
    // A range outside the item array would be read past the list.
    if (pList == nullptr || sz == nullptr || idxFirst < 0 || idxLast >= pList->nItem) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (idxLast == -1)
        return -1;
    while (idxFirst <= idxLast) {
        int idxMid = idxFirst + (idxLast - idxFirst) / 2;
        int iCmp = blCaseInsensitive ? QLIBCUnicodeUTF8StrCaseCmp(sz, pList->rgszItem[idxMid])
                                     : std::strcmp(sz, pList->rgszItem[idxMid]);
        if (blCaseInsensitive && iCmp == -2)
            break;
        if (iCmp == 0)
            return idxMid;
        if (iCmp < 0)
            idxLast = idxMid - 1;
        else
            idxFirst = idxMid + 1;
    }
    return ~idxFirst;
}

extern "C" int QLIBCSzListFind(const QLIBCSZLIST *pList, const char *sz) {
    if (pList == nullptr || sz == nullptr || pList->sortMode == QLIBC_SZLIST_SORTED_NOCASE) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (pList->sortMode == QLIBC_SZLIST_SORTED) {
        int r = QLIBCSzListBSearch(pList, pList->nItem - 1, 0, sz, 0);
        return r < 0 ? -1 : r;
    }
    for (int32_t i = 0; i < pList->nItem; ++i) {
        // A placeholder is never found, not even as the empty string.
        if (pList->rgszItem[i] != pList->pszEmpty && std::strcmp(pList->rgszItem[i], sz) == 0)
            return i;
    }
    return -1;
}
