// A text as the message file shows it to the user.
#ifndef UPDATER_COMMON_MESSAGE_TEXT_HPP
#define UPDATER_COMMON_MESSAGE_TEXT_HPP

#include <cstddef>
#include <string>
#include <string_view>

namespace updt {

// The most bytes of a text that InMessage shows: a message made of a few of
// them stays within the 1024-byte lines that the message file's readers take.
inline constexpr std::size_t kMessageTextMax = 256;

// A text (a path, most often) as the message file shows it inside the double
// quotes of its value: control characters, bytes that are no part of UTF-8
// text and the characters a reader of that line could take for its end or
// for a quoting of its own ('"', '\', '$', '`') become '?', one for each. A
// longer text than kMessageTextMax bytes is cut before a character and ends
// in "...".
std::string InMessage(std::string_view text);

} // namespace updt

#endif
