// The flash rewrite's copy and verification from an image held open, for
// the steps that write back a saved file through the descriptor it was
// checked through.
#ifndef UPDATER_FLASH_COPY_HPP
#define UPDATER_FLASH_COPY_HPP

#include <cstddef>

namespace updt {

// UPDTCopyFile and UPDTVerifyFile from the first byte of the file held at fd,
// read with pread(2): its offset is never moved, so the one descriptor serves
// the check, the write and the verification. szSrc names it in the log.
int CopyFromStart(int fd, const char *szSrc, const char *szDst, long long llExpected,
                  std::size_t cbChunk);
int VerifyFromStart(int fd, const char *szSrc, const char *szDev, long long llExpected,
                    std::size_t cbChunk);

} // namespace updt

#endif
