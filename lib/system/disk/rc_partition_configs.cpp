// Start, type and size of a disk partition, read from the partition-table tool.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "qlibc/cxx.hpp"
#include "qlibc/proc.h"
#include "quor/disk.h"

namespace {

constexpr std::string_view kBlanks = " \t";

// The field at pos (runs of blanks and tabs separate fields); pos moves past
// it. Empty at the end of the line. The first field starts at the very
// beginning of the line.
std::string_view NextField(std::string_view line, std::size_t &pos, bool blFirst) {
    if (!blFirst)
        pos = line.find_first_not_of(kBlanks, pos);
    if (pos == std::string_view::npos) {
        pos = line.size();
        return {};
    }
    std::size_t end = line.find_first_of(kBlanks, pos);
    if (end == std::string_view::npos)
        end = line.size();
    std::string_view field = line.substr(pos, end - pos);
    pos = end;
    return field;
}

} // namespace

extern "C" int64_t RCPartitionConfigs(int iPart, const char *szDisk, uint64_t *pullStart,
                                      uint32_t *puiType) {
    if (iPart <= 0 || szDisk == nullptr || pullStart == nullptr || puiType == nullptr)
        return -1;
    if (std::strncmp(szDisk, "/dev/", 5) == 0)
        szDisk += 5;
    char szPartArg[64];
    char szDevice[64];
    if (!qlibc::format_to(szPartArg, sizeof szPartArg, "-N%d", iPart) ||
        !qlibc::format_to(szDevice, sizeof szDevice, "/dev/%s", szDisk))
        return -1;

    FILE *fp = QLIBCProcPopen("/sbin/sfdisk", "r", "-l", "-uS", szPartArg, szDevice,
                              static_cast<const char *>(nullptr));
    if (fp == nullptr)
        return -1;
    char szLine[256];
    bool blGot = QLIBCProcFgets(szLine, sizeof szLine, fp) != nullptr;
    QLIBCProcPclose(fp);
    if (!blGot)
        return -1;

    // device, start, end, sectors, type id, type name: the fields 2, 4 and 5
    // must each be followed by a blank or a tab.
    std::string_view line(szLine);
    std::size_t pos = 0;
    std::string_view fields[5];
    for (int i = 0; i < 5; ++i) {
        fields[i] = NextField(line, pos, i == 0);
        bool blChecked = i == 1 || i == 3 || i == 4;
        if (blChecked && (fields[i].empty() || pos >= line.size()))
            return -1;
    }
    // Each number ends at the blank or tab that follows its field.
    *pullStart = std::strtoull(fields[1].data(), nullptr, 10);
    *puiType = static_cast<uint32_t>(std::strtoul(fields[4].data(), nullptr, 16));
    return std::strtoll(fields[3].data(), nullptr, 10);
}
