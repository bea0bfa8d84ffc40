// Fuzz target: listing the [section] lines of a file, and the section test
// of a single line.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "qlibc/file.h"
#include "qlibc/list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cbData) {
    std::string text(reinterpret_cast<const char *>(pData), cbData);
    const std::string path = fuzz::ScratchDir() + "/sections.conf";
    fuzz::WriteFile(path, text);

    QLIBCSZLIST *pList = QLIBCSzListAlloc(QLIBC_SZLIST_MIN_SIZE);
    if (pList == nullptr)
        return 0;
    int n = QLIBCFileEnumSection(path.c_str(), &pList);
    if (n >= 0 && n != pList->nItem)
        __builtin_trap();
    for (int i = 0; i < pList->nItem; ++i)
        if (QLIBCSzListGet(pList, i) == nullptr)
            __builtin_trap();
    QLIBCSzListFree(pList);

    QLIBCFileLineIsSection(text.c_str(), static_cast<int>(fuzz::CText(text).size()));
    return 0;
}
