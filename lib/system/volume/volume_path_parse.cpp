// Parses volume paths (/volumeN, /volumeUSB, /volumeSATA, ...) and finds the volume or share root
// of a path.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "qlibc/cxx.hpp"
#include "qlibc/log.h"
#include "quor/volume.h"

namespace {

// This one string is both the last entry of kPrefixes and the first form RootOf tries.
constexpr std::string_view kVolume = "/volume";

// One path form for QUORVolumePathParse: its literal start, the VOLUME_TYPE it reports, and
// whether the text after it must be a number.
struct Prefix {
    std::string_view text;
    int type;
    bool blNumbered; // the rest must be digits, then the end or "/"
};

// Longer prefixes first: "/volume" also begins the others.
constexpr Prefix kPrefixes[] = {
    {"/volumeX", VOLUME_TYPE_X, true},        {"/volumeUSB", VOLUME_TYPE_USB, false},
    {"/volumeSATA", VOLUME_TYPE_SATA, false}, {"/volumeGluster", VOLUME_TYPE_GLUSTER, false},
    {kVolume, VOLUME_TYPE_INTERNAL, true},
};

// Reads a signed decimal at the start of s and advances s past it.
std::optional<int> TakeNumber(std::string_view &s) {
    // Accepts one optional sign and no blanks. The loop stops as soon as v passes 2147483648, so
    // the long long cannot overflow. That bound lets "-2147483648" through, and the check after
    // negation rejects "+2147483648". Example: "12abc" gives 12 and leaves "abc" in s.
    std::size_t i = 0;
    bool blNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        blNegative = s[i++] == '-';
    std::size_t digitsAt = i;
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        if (v > 2147483648LL)
            return std::nullopt;
    }
    // A lone sign or no digits fails and leaves s untouched.
    if (i == digitsAt)
        return std::nullopt;
    v = blNegative ? -v : v;
    if (v > 2147483647LL)
        return std::nullopt;
    s.remove_prefix(i);
    return static_cast<int>(v);
}

// Consumes text only on a match, so a failed attempt leaves s as it was.
bool TakeText(std::string_view &s, std::string_view text) {
    if (!s.starts_with(text))
        return false;
    s.remove_prefix(text.size());
    return true;
}

// Up to the next "/" or the end; shares of 4096 characters or more match
// nothing.
std::optional<std::string_view> TakeShare(std::string_view &s) {
    // When there is no "/", find returns npos and substr takes the whole rest.
    std::string_view share = s.substr(0, s.find('/'));
    if (share.size() >= 4096)
        return std::nullopt;
    s.remove_prefix(share.size());
    return share;
}

// "<prefix>N/<share>A-B" with the given share word.
bool MatchNumberedShare(std::string_view s, std::string_view prefix, std::string_view share, int &n,
                        int &a, int &b) {
    // s is a copy, so a failed match leaves the caller's view alone. Example:
    // "/volumeUSB1/usbshare2-3/x" gives n=1, a=2, b=3.
    if (!TakeText(s, prefix))
        return false;
    auto vn = TakeNumber(s);
    if (!vn || !TakeText(s, "/") || !TakeText(s, share))
        return false;
    auto va = TakeNumber(s);
    if (!va || !TakeText(s, "-"))
        return false;
    auto vb = TakeNumber(s);
    if (!vb)
        return false;
    n = *vn, a = *va, b = *vb;
    return true;
}

// kTooLong keeps "matched, but the root did not fit" apart from "no form matched".
enum class Root { kNone, kFound, kTooLong };

// Turns format_to's success flag into the result of a matching form.
Root Fit(bool blFits) {
    return blFits ? Root::kFound : Root::kTooLong;
}

// Finds the first form that the path begins with and formats its root.
Root RootOf(std::string_view path, VOLUME_ROOT_INFO &out) {
    // RootOf writes into out directly, and the first form that matches decides the result even
    // when its root does not fit. The caller passes a scratch record.
    char *buf = out.szRoot;
    const std::size_t size = sizeof out.szRoot;
    int n = 0, a = 0, b = 0;
    std::string_view s;

    // 1, 2: "/volumeN.snap_S", "/volumeN"
    s = path;
    // "/volumeUSB1" fails here because 'U' is no digit, and it falls through to the later forms.
    // Text after the number is dropped: "/volume12abc/x" gives "/volume12", "/volume1.snap_2/x"
    // gives "/volume1.snap_2", and "/volume1.snap_x" gives "/volume1".
    if (TakeText(s, kVolume)) {
        if (auto vn = TakeNumber(s)) {
            out.type = VOLUME_TYPE_INTERNAL;
            std::string_view rest = s;
            if (TakeText(rest, ".snap_"))
                if (auto vs = TakeNumber(rest))
                    return Fit(qlibc::format_to(buf, size, "%s%d.snap_%d", "/volume", *vn, *vs));
            return Fit(qlibc::format_to(buf, size, "%s%d", "/volume", *vn));
        }
    }
    // 3: "/volumeGlusterN"
    s = path;
    if (TakeText(s, "/volumeGluster"))
        if (auto vn = TakeNumber(s)) {
            out.type = VOLUME_TYPE_GLUSTER;
            return Fit(qlibc::format_to(buf, size, "%s%d", "/volumeGluster", *vn));
        }
    // 4: "/volumeXN"
    s = path;
    if (TakeText(s, "/volumeX"))
        if (auto vn = TakeNumber(s)) {
            out.type = VOLUME_TYPE_X;
            return Fit(qlibc::format_to(buf, size, "%s%d", "/volumeX", *vn));
        }
    // 5: "/volumeUSBN/usbshareA-B"
    if (MatchNumberedShare(path, "/volumeUSB", "usbshare", n, a, b)) {
        // Form 5 comes before form 6, so numbered shares are rewritten from their parsed numbers.
        // For example, "/volumeUSB1/usbshare01-2" gives "/volumeUSB1/usbshare1-2".
        out.type = VOLUME_TYPE_USB;
        return Fit(qlibc::format_to(buf, size, "%s%d/%s%d-%d", "/volumeUSB", n, "usbshare", a, b));
    }
    // 6: "/volumeUSBN/usbshare..." (any share name that begins so)
    s = path;
    // Form 6 keeps the share text as written. "/volumeUSB1/usbshareABC/x" gives
    // "/volumeUSB1/usbshareABC".
    if (TakeText(s, "/volumeUSB"))
        if (auto vn = TakeNumber(s); vn && TakeText(s, "/"))
            if (auto share = TakeShare(s); share && share->starts_with("usbshare")) {
                out.type = VOLUME_TYPE_USB;
                return Fit(qlibc::format_to(buf, size, "%s%d/%.*s", "/volumeUSB", *vn,
                                            static_cast<int>(share->size()), share->data()));
            }
    // 7: "/volumeSATAN/satashareA-B"
    if (MatchNumberedShare(path, "/volumeSATA", "satashare", n, a, b)) {
        out.type = VOLUME_TYPE_SATA;
        return Fit(
            qlibc::format_to(buf, size, "%s%d/%s%d-%d", "/volumeSATA", n, "satashare", a, b));
    }
    // 8: "/volumeSATAN/satashare" (the share name exactly)
    s = path;
    // The share must be exactly "satashare", so "/volumeSATA1/satashareX" matches no form and
    // gives kNone.
    if (TakeText(s, "/volumeSATA"))
        if (auto vn = TakeNumber(s); vn && TakeText(s, "/"))
            if (auto share = TakeShare(s); share && *share == "satashare") {
                out.type = VOLUME_TYPE_SATA;
                return Fit(qlibc::format_to(buf, size, "%s%d/%s", "/volumeSATA", *vn, "satashare"));
            }
    // 9, 10: "/volumeSATA/satashareA-B", "/volumeSATA/satashare"
    s = path;
    // This is a plain prefix test, so "/volumeSATA/satasharefoo" also matches and gives
    // "/volumeSATA/satashare".
    if (TakeText(s, "/volumeSATA/satashare")) {
        out.type = VOLUME_TYPE_SATA;
        std::string_view rest = s;
        if (auto va = TakeNumber(rest); va && TakeText(rest, "-"))
            if (auto vb = TakeNumber(rest))
                return Fit(qlibc::format_to(buf, size, "%s/%s%d-%d", "/volumeSATA", "satashare",
                                            *va, *vb));
        return Fit(qlibc::format_to(buf, size, "%s/%s", "/volumeSATA", "satashare"));
    }
    return Root::kNone;
}

} // namespace

// Returns 1 for the first prefix that the path starts with, and 0 when the search ends without
// one. A numbered prefix may be followed by no digits: "/volume" and "/volume/x" both give number
// 0.
extern "C" int QUORVolumePathParse(const char *szPath, VOLUME_PATH_INFO *pInfo) {
    if (szPath == nullptr || pInfo == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    std::string_view path = szPath;
    for (const Prefix &p : kPrefixes) {
        if (!path.starts_with(p.text))
            continue;
        std::string_view rest = path.substr(p.text.size());
        if (p.blNumbered) {
            // A bad numbered form stops the whole search rather than trying the next prefix.
            // "/volumeXY" returns 0.
            std::size_t digits = rest.find_first_not_of("0123456789");
            if (digits != std::string_view::npos && rest[digits] != '/')
                break;
        }
        // The number as atoi reads it: blanks and a sign allowed, 0 when none.
        pInfo->iVolNum = static_cast<int>(std::strtol(szPath + p.text.size(), nullptr, 10));
        pInfo->type = p.type;
        return 1;
    }
    QLOG_DEBUG("NOT supported volume path: %s", szPath);
    return 0;
}

// Returns 0 and fills *pInfo only on success. On -1, *pInfo is unchanged, and kNone sets no error
// code.
extern "C" int QUORVolumePathRootGet(const char *szPath, VOLUME_ROOT_INFO *pInfo) {
    if (szPath == nullptr || pInfo == nullptr) {
        QLIBC_ERROR(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // Zero-initialised, so the whole record copied out on success holds only what RootOf set.
    VOLUME_ROOT_INFO found{};
    switch (RootOf(szPath, found)) {
    case Root::kNone:
        return -1;
    case Root::kTooLong: // a cut root would name another directory
        QLIBC_ERROR(QLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    case Root::kFound:
        break;
    }
    *pInfo = found;
    return 0;
}
