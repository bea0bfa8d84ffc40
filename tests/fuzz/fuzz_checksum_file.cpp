// Fuzz target: the checksum file of a directory (data lines and the totals
// line), verified against two small files that lines may name.
#include <cstdint>
#include <sched.h>
#include <string>
#include <sys/mount.h>

#include "fuzz_support.hpp"
#include "quor/checksum.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The check writes its scratch file under a fixed name in /tmp: when it
    // can, this process gets a /tmp of its own.
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        ::mount("tmpfs", "/tmp", "tmpfs", 0, "size=64m");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cbData) {
    fuzz::Input in(pData, cbData);
    const uint8_t flags = in.Byte();
    const std::string &dir = fuzz::ScratchDir();
    static const bool blMade = [&] {
        fuzz::WriteFile(dir + "/zImage", "kernel kernel kernel\n");
        fuzz::WriteFile(dir + "/VERSION", "buildnumber=1\n");
        return true;
    }();
    (void)blMade;
    fuzz::WriteFile(dir + "/" QUOR_CHECKSUM_FILE, in.Rest());
    QUORChecksumFileVerifyEx(dir.c_str(), flags & 1);
    return 0;
}
