#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::platform {

// All texts in the program are UTF-8. These two conversions are the only
// way a text becomes a file-system path and back, so that non-ASCII names
// survive on Windows (where narrow strings would use the ANSI code page).
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace corvane::platform
