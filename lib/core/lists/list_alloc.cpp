// Creating, freeing and emptying string lists.
#include <cstdlib>

#include "lists/list_layout.hpp"
#include "qlibc/list.h"
#include "qlibc/log.h"

using namespace qlibc::list;

extern "C" QLIBCSZLIST *QLIBCSzListAlloc(int cbSize) {
    int32_t cbTotal = cbSize < QLIBC_SZLIST_MIN_SIZE ? QLIBC_SZLIST_MIN_SIZE : cbSize;
    auto *pList = static_cast<QLIBCSZLIST *>(std::malloc(static_cast<std::size_t>(cbTotal)));
    if (pList == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    InitEmpty(pList, cbTotal, QLIBC_SZLIST_UNSORTED);
    return pList;
}

extern "C" void QLIBCSzListFree(QLIBCSZLIST *pList) {
    std::free(pList);
}

// The strings are abandoned in place; the block and the sort mode stay.
extern "C" void QLIBCSzListReset(QLIBCSZLIST *pList) {
    if (pList == nullptr)
        return;
    InitEmpty(pList, pList->cbTotal, pList->sortMode);
}
