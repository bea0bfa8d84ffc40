// Doubles the room of a string list.
#include <cstdlib>
#include <cstring>

#include "lists/list_layout.hpp"
#include "qlibc/list.h"
#include "qlibc/log.h"

using namespace qlibc::list;

// On success the old block is freed, so the caller must use only the returned list, and every
// string pointer taken from the old one dangles. On failure the old list is left as it was.
extern "C" QLIBCSZLIST *QLIBCSzListExpand(QLIBCSZLIST *pList) {
    if (pList == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    if (pList->cbTotal > INT32_MAX / 2) { // the size must stay countable
        QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    int32_t cbTotal = pList->cbTotal * 2;
    auto *pNew = static_cast<QLIBCSZLIST *>(std::malloc(static_cast<std::size_t>(cbTotal)));
    if (pNew == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    InitEmpty(pNew, cbTotal, pList->sortMode);
    pNew->nItem = pList->nItem;
    // The strings of removed items are not carried over.
    for (int32_t i = 0; i < pList->nItem; ++i) {
        const char *szItem = pList->rgszItem[i];
        // Placeholders are re-pointed at the new block's own placeholder and cost only their slot.
        if (szItem == pList->pszEmpty) {
            pNew->rgszItem[i] = pNew->pszEmpty;
            pNew->cbFree -= kSlot;
            continue;
        }
        // Live strings are packed downward from the new block's end in item order, so bytes left
        // behind by removed items are reclaimed.
        auto cb = static_cast<int32_t>(std::strlen(szItem) + 1);
        pNew->pszStrTop -= cb;
        std::memcpy(pNew->pszStrTop, szItem, static_cast<std::size_t>(cb));
        pNew->rgszItem[i] = pNew->pszStrTop;
        pNew->cbFree -= cb + kSlot;
    }
    std::free(pList);
    return pNew;
}
