// A text as one word of a shell command line.
#ifndef UPDATER_COMMON_SHELL_WORD_HPP
#define UPDATER_COMMON_SHELL_WORD_HPP

#include <cstring>
#include <string>
#include <vector>

#include "qlibc/shell.h"

namespace updt {

// The text as one shell word; false when it cannot be quoted.
inline bool ShellWord(const char *szText, std::string &out) {
    if (szText == nullptr)
        return false;
    std::vector<char> buf(4 * std::strlen(szText) + 3);
    if (QLIBCShellQuote(szText, buf.data(), buf.size()) < 0)
        return false;
    out = buf.data();
    return true;
}

// The shell word of a text, or empty when it cannot be quoted.
inline std::string Word(const char *szText) {
    std::string out;
    return ShellWord(szText, out) ? out : std::string();
}

} // namespace updt

#endif
