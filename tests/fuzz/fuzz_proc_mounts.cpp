// Fuzz target: the mount-table reader behind the volume enumeration, on
// tables of any shape.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "qlibc/list.h"
#include "volume/fs_path_enum.h"

// Each input runs the reader twice over the same table, first with no filter and then with one, so
// a fault in plain parsing shows apart from one in filtering.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cbData) {
    fuzz::Input in(pData, cbData);
    // Only the two low bits of the first byte reach the filter, so its mask is always 0 to 3.
    const uint8_t mask = in.Byte() & 3;
    const std::string prefix = fuzz::CText(in.Line());
    const std::string table = fuzz::ScratchDir() + "/mounts";
    fuzz::WriteFile(table, in.Rest());

    FS_PATH_FILTER filter{prefix.c_str(), mask};
    for (const FS_PATH_FILTER *pFilter : {static_cast<const FS_PATH_FILTER *>(nullptr),
                                          static_cast<const FS_PATH_FILTER *>(&filter)}) {
        // Each pass gets a fresh list, which the reader takes by address.
        QLIBCSZLIST *pList = QLIBCSzListAlloc(QLIBC_SZLIST_MIN_SIZE);
        if (pList == nullptr)
            return 0;
        // Only a filtered pass that succeeds is checked; an empty prefix compares zero bytes, so
        // every entry passes then.
        if (quor::FSPathEnumFrom(table.c_str(), pFilter, &pList) == 0 && pFilter != nullptr) {
            for (int i = 0; i < pList->nItem; ++i)
                if (std::strncmp(QLIBCSzListGet(pList, i), prefix.c_str(), prefix.size()) != 0)
                    __builtin_trap(); // a mount point that the filter refuses
        }
        QLIBCSzListFree(pList);
    }
    return 0;
}
