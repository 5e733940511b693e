#include "platform/utf8_path.h"

#include "platform/os_error.h"

namespace corvane::platform {

// Windows paths are UTF-16; narrow std::filesystem conversions would use
// the ANSI code page and lose characters.
std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(detail::widen(utf8));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    return detail::narrow(path.native());
}

}  // namespace corvane::platform
