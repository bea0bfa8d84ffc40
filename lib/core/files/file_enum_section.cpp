// Lists the section names ("[name]" lines) of a file, named or open.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qlibc/cxx.hpp"
#include "qlibc/file.h"
#include "qlibc/log.h"

namespace {
constexpr std::size_t kSectionLineMax = 1024;
}

// Keeps each line QLIBCFileLineIsSection accepts and appends the text between its first '[' and
// last ']', so "[net] x]\n" yields "net] x"; the count returned includes items the list held
// before the call.
extern "C" int QLIBCFileEnumSectionStream(FILE *f, QLIBCSZLIST **ppList) {
    if (f == nullptr || ppList == nullptr || *ppList == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    qlibc::line_buffer line;
    ssize_t cch;
    // A read error ends the walk like the end of the file.
    while ((cch = line.read(f)) != -1) {
        const char *szLine = line.get();
        // QLIBCFileLineIsSection takes an int length, so longer lines are skipped rather than
        // truncated.
        if (cch > INT_MAX || !QLIBCFileLineIsSection(szLine, static_cast<int>(cch)))
            continue;
        // A section line of 1024 bytes or more ends the walk with -1, and names appended so far
        // stay in the list.
        if (static_cast<std::size_t>(cch) >= kSectionLineMax)
            return -1;
        // Zero-filled, so the copied line is always terminated.
        char szSection[kSectionLineMax] = {};
        std::memcpy(szSection, szLine, static_cast<std::size_t>(cch));
        QLIBCStringTrimSpace(szSection, nullptr);
        char *szOpen = std::strchr(szSection, '[');
        char *szClose = std::strrchr(szSection, ']');
        if (szOpen == nullptr || szClose == nullptr || szClose < szOpen)
            continue;
        *szClose = '\0';
        if (QLIBCSzListAppend(ppList, szOpen + 1) < 0)
            return -1;
    }
    return (*ppList)->nItem;
}

extern "C" int QLIBCFileEnumSection(const char *szPath, QLIBCSZLIST **ppList) {
    if (szPath == nullptr || ppList == nullptr || *ppList == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // "e" opens the file close-on-exec under glibc.
    qlibc::unique_file f(std::fopen(szPath, "re"));
    if (!f) {
        QLIBC_ERROR(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    return QLIBCFileEnumSectionStream(f.get(), ppList);
}
