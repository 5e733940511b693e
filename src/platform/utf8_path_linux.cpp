#include "platform/utf8_path.h"

namespace corvane::platform {

// Linux file names are byte strings; UTF-8 passes through unchanged.
std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(std::string(utf8));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    return path.native();
}

}  // namespace corvane::platform
