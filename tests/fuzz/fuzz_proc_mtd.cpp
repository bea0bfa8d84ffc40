// Fuzz target: looking a partition name up in an MTD table such as
// /proc/mtd ("dev: size erasesize name" lines under a header).
#include <cstdint>
#include <cstring>
#include <string>

#include "uboot/uboot.h"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cbData) {
    fuzz::Input in(pData, cbData);
    const std::string name = fuzz::CText(in.Line());
    const std::string table = fuzz::ScratchDir() + "/mtd";
    fuzz::WriteFile(table, in.Rest());

    PATCH_INFO info{};
    info.szPartName = name.c_str();
    for (size_t cbDev : {size_t{6}, size_t{32}}) {
        char szDev[32];
        std::memset(szDev, 'x', sizeof szDev);
        if (updt::FillupPatchInfoFromTable(table.c_str(), &info, szDev, cbDev) == 0) {
            if (std::strncmp(szDev, "/dev/", 5) != 0 || std::strlen(szDev) >= cbDev ||
                info.fNeedUpdate != 1)
                __builtin_trap();
        }
    }
    return 0;
}
