// Paths as the message file shows them: cleaned and bounded.
#include "common/message_text.hpp"

namespace updt {

namespace {

bool Continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// The length of the valid UTF-8 character of more than one byte at the start
// of s, and its code point; 0 when s starts with none.
std::size_t MultiByte(std::string_view s, char32_t &cp) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF; // the range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0; // overlong below
        else if (b0 == 0xED)
            hi = 0x9F; // surrogates above
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90; // overlong below
        else if (b0 == 0xF4)
            hi = 0x8F; // past U+10FFFF above
    } else {
        return 0;
    }
    if (s.size() < n)
        return 0;
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (!Continuation(b) || (i == 1 && (b < lo || b > hi)))
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    return n;
}

// Each character that could end the value, start a quoting of its own or
// move the reader's terminal, and each byte of no valid character, as '?'.
std::string Cleaned(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size();) {
        const auto b = static_cast<unsigned char>(path[i]);
        if (b < 0x80) {
            const bool plain =
                b >= 0x20 && b != 0x7F && b != '"' && b != '\\' && b != '$' && b != '`';
            out += plain ? static_cast<char>(b) : '?';
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t n = MultiByte(path.substr(i), cp);
        if (n == 0) {
            out += '?';
            ++i;
        } else {
            if (cp <= 0x9F)
                out += '?'; // a control character of its own
            else
                out.append(path.substr(i, n));
            i += n;
        }
    }
    return out;
}

} // namespace

std::string MessagePath(std::string_view path) {
    std::string s = Cleaned(path);
    if (s.size() <= kMessagePathBytes)
        return s;
    // The start names the volume, the end the directory itself.
    const std::size_t kept = kMessagePathBytes - kMessageCutMark.size();
    std::size_t head = kept / 2;
    while (head > 0 && Continuation(static_cast<unsigned char>(s[head])))
        --head;
    std::size_t tail = s.size() - (kept - head);
    while (tail < s.size() && Continuation(static_cast<unsigned char>(s[tail])))
        ++tail;
    return s.substr(0, head) + std::string(kMessageCutMark) + s.substr(tail);
}

std::string MessagePathList(const std::vector<std::string> &paths) {
    std::string out;
    const std::size_t shown = paths.size() < kMessagePaths ? paths.size() : kMessagePaths;
    for (std::size_t i = 0; i < shown; ++i)
        out += (i == 0 ? "[" : ", [") + MessagePath(paths[i]) + "]";
    if (paths.size() > shown)
        out += " and " + std::to_string(paths.size() - shown) + " more";
    return out;
}

} // namespace updt
