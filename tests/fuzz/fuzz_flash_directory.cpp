// Fuzz target: the flash image directory read from a device of the flash
// stand-in, and the patch table built from it and laid out again. The input
// gives the sizes of the two images of the update, then the directory's bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "flash/flash.h"
#include "flash/flash_branch.h"
#include "fuzz_support.hpp"
#include "quor/mtd.h"

namespace {

constexpr uint32_t kEraseSize = 0x20000;
constexpr uint32_t kDirSize = 0x20000;

struct Device {
    const char *szName;
    uint32_t base;
    uint32_t size;
};

// A small flash: boot loader, kernel, ramdisk and the three fixed partitions.
constexpr Device kDevices[] = {
    {"RedBoot", 0x000000, 0x080000},        {"zImage", 0x080000, 0x200000},
    {"rd.gz", 0x280000, 0x400000},          {"vendor", 0x680000, 0x020000},
    {"RedBoot Config", 0x6A0000, 0x020000}, {"FIS Directory", 0x6C0000, kDirSize},
};

std::vector<std::string> gDevPaths;

std::string DevPath(size_t k) {
    return fuzz::ScratchDir() + "/mtd" + std::to_string(k);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const std::string &dir = fuzz::ScratchDir();
    std::string sim = "erasesize=" + std::to_string(kEraseSize) + "\n";
    for (size_t k = 0; k < std::size(kDevices); ++k) {
        sim += "mtd" + std::to_string(k) + ".offset=" + std::to_string(kDevices[k].base) + "\n";
        fuzz::WriteFile(DevPath(k), std::string(kDevices[k].size, '\xA5'));
        gDevPaths.push_back(DevPath(k));
    }
    fuzz::WriteFile(dir + "/mtd.sim", sim);
    for (auto &row : gPartDevMap)
        row = PART_DEV_MAP{nullptr, nullptr};
    for (size_t k = 0; k < std::size(kDevices); ++k)
        gPartDevMap[k] = PART_DEV_MAP{kDevices[k].szName, gDevPaths[k].c_str()};
    std::snprintf(gszDevMtdPartition, sizeof gszDevMtdPartition, "%s", gDevPaths.back().c_str());
    // The images of the update are looked for in the working directory.
    if (::chdir(dir.c_str()) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cbData) {
    fuzz::Input in(pData, cbData);
    const uint32_t zImageSize = in.U32() % 0x800000;
    const uint32_t rdSize = in.U32() % 0x800000;
    std::string dirBytes = in.Rest();
    dirBytes.resize(kDirSize, '\xFF');
    fuzz::WriteFile(gDevPaths.back(), dirBytes);
    for (auto [name, size] : {std::pair{"zImage", zImageSize}, std::pair{"rd.bin", rdSize}}) {
        if (size == 0) {
            ::unlink(name);
        } else {
            fuzz::WriteFile(name, "");
            if (::truncate(name, size) != 0)
                std::abort();
        }
    }

    int cbUsed = 0;
    int n = QUORMTDGetPartitionInfo(gDevPaths.back().c_str(), nullptr, 0, &cbUsed);
    if (n <= 0)
        return 0;
    if (cbUsed != n * static_cast<int>(sizeof(FIS_ENTRY)))
        __builtin_trap();
    std::vector<FIS_ENTRY> entries(static_cast<size_t>(n));
    if (QUORMTDGetPartitionInfo(gDevPaths.back().c_str(), entries.data(), cbUsed, &cbUsed) != n)
        __builtin_trap();

    UPDTSelectPatchTables(0);
    if (UPDTInitPatchInfo(entries.data(), n) == 0)
        ErrUPDTAdjustPartitionSize(gPatchInfo, gPatchInfoCount);
    return 0;
}
