// Fuzz target: key=value files and the line helpers under them. The input is a
// flags byte, a key line, a pattern line and the file's text.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "qlibc/file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cbData) {
    fuzz::Input in(pData, cbData);
    const uint8_t flags = in.Byte();
    const std::string key = fuzz::CText(in.Line());
    const std::string pattern = fuzz::CText(in.Line());
    const std::string text = in.Rest();
    const std::string path = fuzz::ScratchDir() + "/kv.conf";
    fuzz::WriteFile(path, text);

    // Lookups into buffers of every kind of size, the length-only form too.
    const int kvFlags = (flags & 1) ? QLIBC_KV_LAST : 0;
    QLIBCFileGetKeyValue(path.c_str(), key.c_str(), nullptr, 0, kvFlags);
    for (int cb : {1, 2, 16, 4096}) {
        std::vector<char> value(static_cast<size_t>(cb));
        int n = QLIBCFileGetKeyValue(path.c_str(), key.c_str(), value.data(), cb, kvFlags);
        if (n > 0 && value[static_cast<size_t>(cb) - 1] != '\0' &&
            std::string(value.data(), static_cast<size_t>(cb)).find('\0') == std::string::npos)
            __builtin_trap(); // a value that is not terminated inside its buffer
    }
    QLIBCFileCheckKeyValue(path.c_str(), key.c_str(), pattern.c_str(), flags & 2);

    // Each line through the line helpers.
    const int matchFlags = ((flags & 4) ? QLIBC_MATCH_PREFIX : 0) |
                           ((flags & 8) ? QLIBC_MATCH_SUFFIX : 0) |
                           ((flags & 16) ? QLIBC_MATCH_NOCASE : 0);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = fuzz::CText(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start + 1));
        QLIBCFileLineMatch(line.c_str(), pattern.c_str(), matchFlags);
        std::string copy = line;
        QLIBCFileLineKeyMatch(copy.data(), key.c_str());
        std::string trimmed = line;
        std::vector<char> dst(line.size() + 1);
        QLIBCStringTrimSpace(trimmed.data(), dst.data());
        QLIBCStringTrimSpace(trimmed.data(), nullptr);
        std::string tokens = line;
        char *pCursor = tokens.data();
        while (QLIBCStrSep(&pCursor, " =\t") != nullptr) {
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return 0;
}
