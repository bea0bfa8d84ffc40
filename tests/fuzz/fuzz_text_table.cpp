// Fuzz target: the package's text table of the pre-update check, a template
// read from it and filled, and the verdict's reason bounded.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "modes/pre_update_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cbData) {
    fuzz::Input in(pData, cbData);
    const std::string key = in.Line();
    const std::string value = in.Line();
    const std::string path = fuzz::ScratchDir() + "/strings";
    fuzz::WriteFile(path, in.Rest());
    std::string text = updt::precheck::ReadText(path.c_str(), key.c_str());
    std::string filled = updt::precheck::FillTemplate(text, value);
    // Nothing but the first "%s" is ever replaced.
    const auto at = text.find("%s");
    if (at == std::string::npos ? filled != text
                                : filled != text.substr(0, at) + value + text.substr(at + 2))
        std::abort();
    // The reason never grows past its bound.
    if (updt::precheck::BoundReason(filled + filled).size() > updt::precheck::kReasonLimit)
        std::abort();
    return 0;
}
