// Paths as the message file shows them to the user: cleaned, so that the
// value's double quotes hold whatever a path holds, and bounded, so that one
// refusal gives one short line however many paths it names, and how long.
//
//   text += "in " + updt::MessagePathList(paths) + " cannot be reached";
//   text += "remove it from [" + updt::MessagePath(pointer) + "]";
//
// Only the paths are cleaned: the rest of the text is the caller's own and
// must hold none of the characters below.
#ifndef UPDATER_COMMON_MESSAGE_TEXT_HPP
#define UPDATER_COMMON_MESSAGE_TEXT_HPP

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace updt {

// The most bytes of one path shown, its cut mark included.
inline constexpr std::size_t kMessagePathBytes = 128;
// The most paths of a list shown; the others are counted.
inline constexpr std::size_t kMessagePaths = 3;
// What stands for the part of a path left out.
inline constexpr std::string_view kMessageCutMark = "...";

// A path as the message shows it. Each of these becomes one '?': a control
// character (below 0x20, 0x7f, and U+0080 to U+009F), '"', '\\', '$', '`',
// and each byte that is not part of a valid UTF-8 sequence (overlong forms,
// surrogates and code points past U+10FFFF are not valid). Other UTF-8
// characters are kept as they are. A result longer than kMessagePathBytes
// keeps its start and its end, joined by kMessageCutMark, and is never cut
// inside a character.
std::string MessagePath(std::string_view path);

// The paths as a list in the message: each shown by MessagePath in square
// brackets, joined by ", "; past kMessagePaths, the first kMessagePaths are
// shown and " and K more" follows ("[/a], [/b], [/c] and 57 more"). Empty
// for no path.
std::string MessagePathList(const std::vector<std::string> &paths);

} // namespace updt

#endif
