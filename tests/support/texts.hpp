// Values as the tests print and compare them: an error code in hex, the
// items of a string list.
#ifndef QTEST_TEXTS_HPP
#define QTEST_TEXTS_HPP

#include <cstdio>
#include <string>
#include <vector>

#include "qlibc.h"

namespace qtest {

// "0x0000": the form the error codes are written in.
inline std::string Hex(int code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", code);
    return buf;
}

// The list's items in order.
inline std::vector<std::string> Items(const QLIBCSZLIST *pList) {
    std::vector<std::string> out;
    for (int i = 0; i < pList->nItem; ++i)
        out.emplace_back(QLIBCSzListGet(pList, i));
    return out;
}

} // namespace qtest

#endif
