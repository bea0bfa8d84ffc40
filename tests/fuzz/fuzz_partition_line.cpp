// Fuzz target: the line that the partition-table tool prints for one
// partition (device, start, end, sectors, type id, type name).
#include <cstdint>
#include <string>

#include "disk/partition_line.h"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cbData) {
    // The caller reads the line into 256 bytes with fgets.
    std::string line = fuzz::CText(std::string(reinterpret_cast<const char *>(pData), cbData));
    if (line.size() > 255)
        line.resize(255);
    uint64_t ullStart = 0;
    uint32_t uType = 0;
    quor::ParsePartitionLine(line.c_str(), &ullStart, &uType);
    return 0;
}
