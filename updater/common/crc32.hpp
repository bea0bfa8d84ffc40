// CRC-32 as zlib computes it (reflected polynomial 0xEDB88320, start and end
// inverted), of memory and of files. A large file is read and summed in
// pieces side by side, so that checking a backup of a whole flash costs
// little more than reading it once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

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

// Tells a sum that follows a file while another process writes it that the
// writing has ended (or will not go on).
class WriteEnd {
  public:
    void Tell() {
        {
            std::lock_guard<std::mutex> lock(m_);
            told_ = true;
        }
        cv_.notify_all();
    }
    // Whether it was told, waiting at most `most` for that.
    bool WaitFor(std::chrono::milliseconds most) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, most, [this] { return told_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool told_ = false;
};

// Size and CRC-32 of what fd holds from its start, read while it is written
// from the start to the end in order (as a copy writes it): what is there is
// summed at once, then the sum waits for more, and once `end` is told it
// reads to the end and stops. So the file is summed alongside its copy, and
// read once more only where the sum falls behind. false with errno set when a
// read fails.
bool Crc32OfGrowingFile(int fd, WriteEnd &end, std::uint64_t &size, std::uint32_t &crc);

} // namespace updt
