// Inserting strings into a list: at a position, at the end, at the front.
#include <cstdlib>
#include <cstring>

#include "lists/list_layout.hpp"
#include "qlibc/list.h"
#include "qlibc/log.h"

using namespace qlibc::list;

extern "C" int QLIBCSzListInsert(QLIBCSZLIST **ppList, int idx, const char *sz) {
    if (ppList == nullptr || *ppList == nullptr || sz == nullptr || idx < 0) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    QLIBCSZLIST *pList = *ppList;
    if (pList->sortMode == QLIBC_SZLIST_SORTED || pList->sortMode == QLIBC_SZLIST_SORTED_NOCASE) {
        int r = QLIBCSzListBSearch(pList, pList->nItem - 1, 0, sz,
                                   pList->sortMode == QLIBC_SZLIST_SORTED_NOCASE);
        idx = r >= 0 ? r : -r - 1;
    }
    // The space needed, counted wide. An index or a string that no block of
    // countable size (doubled from this one) could hold fails here, with the
    // list untouched, rather than overflow a count.
    int64_t cbString = static_cast<int64_t>(std::strlen(sz)) + 1;
    int64_t nSlots = idx < pList->nItem ? 1 : static_cast<int64_t>(idx) - pList->nItem + 1;
    int64_t cbNeeded = cbString + nSlots * kSlot;
    int64_t cbLargest = pList->cbTotal;
    while (cbLargest <= INT32_MAX / 2)
        cbLargest *= 2;
    int64_t cbUsed = static_cast<int64_t>(pList->cbTotal) - kHeader - pList->cbFree;
    if (cbNeeded > cbLargest - kHeader - cbUsed) {
        QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }

    // A string that lives in this list's block is copied before growing
    // frees the block under it.
    char *szOwnCopy = nullptr;
    if (pList->cbFree < cbNeeded && InBlock(pList, sz)) {
        szOwnCopy = ::strdup(sz);
        if (szOwnCopy == nullptr) {
            QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        sz = szOwnCopy;
    }
    while (pList->cbFree < cbNeeded) {
        QLIBCSZLIST *pNew = QLIBCSzListExpand(pList);
        if (pNew == nullptr) {
            std::free(szOwnCopy);
            QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        pList = pNew;
        *ppList = pNew;
    }

    pList->pszStrTop -= cbString;
    std::memcpy(pList->pszStrTop, sz, static_cast<std::size_t>(cbString));
    std::free(szOwnCopy);
    if (idx < pList->nItem) {
        std::memmove(&pList->rgszItem[idx + 1], &pList->rgszItem[idx],
                     sizeof(char *) * static_cast<std::size_t>(pList->nItem - idx));
        pList->nItem += 1;
    } else {
        for (int32_t i = pList->nItem; i < idx; ++i)
            pList->rgszItem[i] = pList->pszEmpty;
        pList->nItem = idx + 1;
    }
    pList->rgszItem[idx] = pList->pszStrTop;
    pList->cbFree -= static_cast<int32_t>(cbNeeded);
    return idx;
}

extern "C" int QLIBCSzListAppend(QLIBCSZLIST **ppList, const char *sz) {
    if (ppList == nullptr || *ppList == nullptr || sz == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    return QLIBCSzListInsert(ppList, (*ppList)->nItem, sz);
}

extern "C" int QLIBCSzListPrepend(QLIBCSZLIST **ppList, const char *sz) {
    if (ppList == nullptr || *ppList == nullptr || sz == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    return QLIBCSzListInsert(ppList, 0, sz);
}
