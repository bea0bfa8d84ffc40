// The directory part of a path.
#include <string>
#include <string_view>

#include "qlibc/file_io.hpp"

namespace qlibc {

std::string parent_dir(std::string_view path) {
    std::size_t end = path.find_last_not_of('/');
    // A path of only slashes gives "/", an empty one gives ".".
    if (end == std::string_view::npos)
        return path.empty() ? "." : "/";
    std::size_t slash = path.rfind('/', end);
    if (slash == std::string_view::npos)
        return ".";
    // Slashes before the last name are skipped too: "a//b" gives "a", "/b" gives "/".
    std::size_t dirEnd = path.find_last_not_of('/', slash);
    if (dirEnd == std::string_view::npos)
        return "/";
    return std::string(path.substr(0, dirEnd + 1));
}

} // namespace qlibc
