// Fuzz target: the VERSION records of an update package and of an installed
// system, and the check that the package's extract sizes fit.
#include <cstdint>
#include <string>
#include <sys/stat.h>

#include "fuzz_support.hpp"
#include "analysis/analyze.h"
#include "common/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cbData) {
    const std::string text(reinterpret_cast<const char *>(pData), cbData);
    const std::string &dir = fuzz::ScratchDir();
    static const bool blMade = [&] {
        ::mkdir((dir + "/etc.defaults").c_str(), 0755);
        return true;
    }();
    (void)blMade;
    fuzz::WriteFile(dir + "/VERSION", text);
    fuzz::WriteFile(dir + "/etc.defaults/VERSION", text);
    fuzz::WriteFile(dir + "/etc.defaults/quorinfo.conf", text);

    PATCH_VERSION_INFO patch{};
    int iErr = 0;
    if (UPDTGetPatchInfo(dir.c_str(), &patch, &iErr) == 0) {
        UPDTExtractSizesFit(&patch);
        if (patch.nBuildNumber == 0)
            __builtin_trap(); // refused above
    }
    SYS_VERSION_INFO sys{};
    iErr = 0;
    UPDTGetSystemInfo(dir.c_str(), &sys, &iErr);
    return 0;
}
