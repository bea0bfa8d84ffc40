// Whether a line is a section header ("[name]").
#include <cctype>

#include "qlibc/file.h"

extern "C" int QLIBCFileLineIsSection(const char *szLine, int cbLine) {
    if (szLine == nullptr || szLine[0] != '[')
        return 0;
    for (int i = cbLine - 1; i >= 1; --i) {
        if (std::isspace(static_cast<unsigned char>(szLine[i])))
            continue;
        return szLine[i] == ']' ? 1 : 0;
    }
    return 0;
}
