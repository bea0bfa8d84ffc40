// Finds the boot loader's partition in the kernel's MTD table.
#include <cstdio>
#include <cstring>

#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "uboot/uboot.h"

namespace updt {

int FillupPatchInfoFromTable(const char *szTable, PATCH_INFO *pInfo, char *szDev, size_t cbDev) {
    if (pInfo == nullptr || pInfo->szPartName == nullptr || szDev == nullptr)
        return -1;
    qlibc::unique_file table(std::fopen(szTable, "re"));
    char device[16] = "";
    bool found = false;
    if (table) {
        char line[256];
        // The first line of the table is read and dropped as a header; if even that read fails,
        // the loop's first read fails too and nothing is found.
        std::fgets(line, sizeof line, table.get()); // header
        // One entry per line: device, size, erase size, "name".
        while (!found && std::fgets(line, sizeof line, table.get()) != nullptr) {
            char name[32];
            unsigned size = 0, erase = 0;
            // The field widths keep device and name inside their buffers; a line without all four
            // fields is skipped.
            if (std::sscanf(line, "%15s %8x %8x %31s", device, &size, &erase, name) != 4)
                continue;
            // For example "mtd2:" becomes "mtd2".
            device[std::strlen(device) - 1] = '\0'; // the colon
            size_t len = std::strlen(name);
            if (len < 2)
                continue;
            // For example "\"u-boot\"" loses its closing quote here, and the comparison starts
            // past the opening one, so "u-boot" is what is compared.
            name[len - 1] = '\0'; // the quotes
            // The loop ends at the first match, so device still holds that row's name.
            found = std::strncmp(name + 1, pInfo->szPartName, 32) == 0;
        }
    }
    // A "/dev/" path that does not fit in cbDev is logged and refused like a missing partition.
    if (!found || !qlibc::format_to(szDev, cbDev, "/dev/%s", device)) {
        QLOG_ERR("%s(%d): %s not found in system MTD devices.", "FillupPatchInfoWithSpecifiedMTD",
                 __LINE__, pInfo->szPartName);
        return -1;
    }
    pInfo->fNeedUpdate = 1;
    return 0;
}

} // namespace updt

extern "C" int FillupPatchInfoWithSpecifiedMTD(PATCH_INFO *pInfo, char *szDev, size_t cbDev) {
    return updt::FillupPatchInfoFromTable("/proc/mtd", pInfo, szDev, cbDev);
}
