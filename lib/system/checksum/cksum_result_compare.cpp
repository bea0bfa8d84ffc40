// Compares the CRC and size that cksum wrote to its scratch file with the expected ones.
#include <cstdio>
#include <cstring>

#include "checksum/checksum_fields.h"
#include "qlibc/cxx.hpp"
#include "qlibc/error.h"
#include "quor/checksum.h"

// Reads only the first line of the scratch file that PrepareReference fills, and compares its
// first two fields with szCrc and szSize; 0 on a match, a mismatch code otherwise.
extern "C" int QUORCksumResultCompare(const char *szCrc, const char *szSize) {
    qlibc::unique_file f(std::fopen(QUOR_CKSUM_SCRATCH, "re"));
    if (!f)
        return QLIBC_ERR_OPEN_FAILED;
    char line[512];
    if (std::fgets(line, sizeof line, f.get()) == nullptr)
        return QLIBC_ERR_CHECKSUM_MISMATCH;
    const char *p = line;
    char crc[16], size[16];
    if (!quor::cksum::NextField(p, crc, 15) || !quor::cksum::NextField(p, size, 15))
        return QLIBC_ERR_CHECKSUM_MISMATCH;
    // The fields are compared as text, not as numbers: a size written as 012 does not match 12.
    if (szCrc == nullptr || szSize == nullptr || std::strcmp(crc, szCrc) != 0 ||
        std::strcmp(size, szSize) != 0)
        return QLIBC_ERR_CHECKSUM_MISMATCH;
    return 0;
}
