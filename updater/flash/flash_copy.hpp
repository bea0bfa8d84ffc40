// The flash rewrite's copy and verification from an image held open, for
// the steps that write back a saved file through the descriptor it was
// checked through.
#ifndef UPDATER_FLASH_COPY_HPP
#define UPDATER_FLASH_COPY_HPP

#include <cstddef>

namespace updt {

// UPDTCopyFile and UPDTVerifyFile from a file already open at fd; szSrc
// names it in the log. Read from the file's current offset on, or, with
// blFromStart, from its first byte with pread(2): its offset is never
// moved, so the one descriptor serves the check, the write and the
// verification.
int CopyFromFile(int fd, const char *szSrc, const char *szDst, long long llExpected,
                 std::size_t cbChunk, bool blFromStart = false);
int VerifyFromFile(int fd, const char *szSrc, const char *szDev, long long llExpected,
                   std::size_t cbChunk, bool blFromStart = false);

} // namespace updt

#endif
