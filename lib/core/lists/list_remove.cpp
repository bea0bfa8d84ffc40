// Reading and removing the strings of a list by position.
#include <cstring>

#include "lists/list_layout.hpp"
#include "qlibc/list.h"
#include "qlibc/log.h"

using namespace qlibc::list;

// The pointer aims into the list's block and stays valid until the block is expanded or freed. A
// placeholder reads as an empty string.
extern "C" char *QLIBCSzListGet(const QLIBCSZLIST *pList, int idx) {
    if (pList == nullptr || idx < 0 || idx >= pList->nItem) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return pList->rgszItem[idx];
}

// Gives back the item's slot; its string bytes stay in the block.
extern "C" char *QLIBCSzListRemove(QLIBCSZLIST *pList, int idx) {
    if (pList == nullptr || pList->nItem <= 0 || idx < 0 || idx >= pList->nItem) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    char *szItem = pList->rgszItem[idx];
    // Shifts the later pointers down one place: removing index 1 of 3 moves one pointer, the one
    // at index 2.
    std::memmove(&pList->rgszItem[idx], &pList->rgszItem[idx + 1],
                 sizeof(char *) * static_cast<std::size_t>(pList->nItem - idx - 1));
    pList->nItem -= 1;
    // Only the slot is given back. The string's bytes stay readable through the returned pointer
    // and are reclaimed only when an expansion repacks the block.
    pList->cbFree += kSlot;
    return szItem;
}

extern "C" char *QLIBCSzListRemoveFirst(QLIBCSZLIST *pList) {
    if (pList == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return QLIBCSzListRemove(pList, 0);
}

extern "C" char *QLIBCSzListRemoveLast(QLIBCSZLIST *pList) {
    if (pList == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    // On an empty list nItem - 1 is -1, which QLIBCSzListRemove rejects as a bad parameter.
    return QLIBCSzListRemove(pList, pList->nItem - 1);
}
