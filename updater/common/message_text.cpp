// A text made fit for the message file: UTF-8 without control characters or
// quoting, and of a bounded length.
#include "common/message_text.hpp"

namespace {

// The length of the UTF-8 character that starts at s[at] (the shortest form,
// no surrogate, at most U+10FFFF), or 0 when the byte there starts none.
std::size_t CharLength(std::string_view s, std::size_t at) {
    const auto byte = [&](std::size_t i) {
        return at + i < s.size() ? static_cast<unsigned char>(s[at + i]) : 0u;
    };
    const unsigned lead = byte(0);
    if (lead < 0x80)
        return 1;
    // The first continuation byte's range narrows for some leads; the
    // others are 0x80..0xBF.
    unsigned lo = 0x80, hi = 0xBF;
    std::size_t n;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        lo = lead == 0xE0 ? 0xA0 : lo;
        hi = lead == 0xED ? 0x9F : hi;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        lo = lead == 0xF0 ? 0x90 : lo;
        hi = lead == 0xF4 ? 0x8F : hi;
    } else {
        return 0;
    }
    if (byte(1) < lo || byte(1) > hi)
        return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return n;
}

// Whether a character of the text is shown as '?': a control character
// (C0, DEL, C1) or one that could end or quote the value.
bool Hidden(std::string_view s, std::size_t at, std::size_t n) {
    const auto c = static_cast<unsigned char>(s[at]);
    if (n == 1)
        return c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '$' || c == '`';
    return n == 2 && c == 0xC2 && static_cast<unsigned char>(s[at + 1]) < 0xA0;
}

} // namespace

namespace updt {

std::string InMessage(std::string_view text) {
    constexpr std::string_view kCut = "...";
    std::string out;
    // Where the text may be cut: the end of the last character that leaves
    // room for the mark of the cut.
    std::size_t cutAt = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = CharLength(text, at);
        if (n == 0 || Hidden(text, at, n))
            out += '?';
        else
            out.append(text, at, n);
        at += n == 0 ? 1 : n;
        if (out.size() > kMessageTextMax) {
            out.resize(cutAt);
            return out + std::string(kCut);
        }
        if (out.size() + kCut.size() <= kMessageTextMax)
            cutAt = out.size();
    }
    return out;
}

} // namespace updt
