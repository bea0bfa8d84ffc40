// The line that the partition-table tool prints for one partition.
#include "disk/partition_line.h"

#include <cstdlib>
#include <string_view>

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

namespace quor {

int64_t ParsePartitionLine(const char *szLine, uint64_t *pullStart, uint32_t *puiType) {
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

} // namespace quor
