// Block layout of a string list. Internal.
#ifndef QLIBC_LIST_LAYOUT_HPP
#define QLIBC_LIST_LAYOUT_HPP

#include <cstddef>
#include <cstdint>

#include "qlibc/list.h"

namespace qlibc::list {

// The six header fields before the item array.
constexpr int32_t kHeader = static_cast<int32_t>(offsetof(QLIBCSZLIST, rgszItem));
constexpr int32_t kSlot = static_cast<int32_t>(sizeof(char *));

inline char *BlockEnd(QLIBCSZLIST *pList) {
    return reinterpret_cast<char *>(pList) + pList->cbTotal;
}

// Makes the block an empty list of cbTotal bytes with the given sort mode.
inline void InitEmpty(QLIBCSZLIST *pList, int32_t cbTotal, int32_t sortMode) {
    pList->cbTotal = cbTotal;
    pList->nItem = 0;
    pList->cbFree = cbTotal - kHeader;
    pList->sortMode = sortMode;
    pList->pszStrTop = BlockEnd(pList);
    pList->pszEmpty = BlockEnd(pList) - 1;
    *pList->pszEmpty = '\0';
}

// True when the pointer lies inside the list's block.
inline bool InBlock(const QLIBCSZLIST *pList, const char *p) {
    auto begin = reinterpret_cast<std::uintptr_t>(pList);
    auto at = reinterpret_cast<std::uintptr_t>(p);
    return at >= begin && at - begin < static_cast<std::uintptr_t>(pList->cbTotal);
}

} // namespace qlibc::list

#endif
