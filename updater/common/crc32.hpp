// CRC-32 as zlib computes it (reflected polynomial 0xEDB88320, start and end
// inverted), of memory and of files. A large file is read and summed in
// pieces side by side, so that checking a backup of a whole flash costs
// little more than reading it once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace updt {

// CRC-32 of n bytes at p, going on from crc (0 for a start).
std::uint32_t Crc32(std::uint32_t crc, const unsigned char *p, std::size_t n);

// CRC-32 of the bytes a and then b, from the CRC-32 of each and the length of b.
std::uint32_t Crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lenB);

// Size and CRC-32 of what fd holds from its start to its end, read with
// pread in at most nPieces pieces side by side (0: as many as the machine has
// processors, at most four; pieces under 8 MiB are not split further). false
// with errno set when a read fails or the file shrinks while it is read.
bool Crc32OfFile(int fd, unsigned nPieces, std::uint64_t &size, std::uint32_t &crc);

} // namespace updt
