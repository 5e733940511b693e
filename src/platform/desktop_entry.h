#pragma once

// The quoting of Exec lines in desktop entry files, used for the Linux
// sign-in start entry. Two layers apply: the string escapes of every value
// (\s \n \t \r \\) and, inside them, the Exec argument quoting ("..." with
// \" \` \$ \\ escaped, and %% for a literal per cent sign).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// The escaped value of a string key, ready to follow "Key=".
std::string escape_desktop_value(std::string_view text);
std::string unescape_desktop_value(std::string_view value);

// The Exec value (already escaped for the file) that runs `arguments`.
std::string desktop_exec_value(const std::vector<std::string>& arguments);

// The arguments of an Exec value as read from the file; nothing when the
// value is malformed (a quote that is never closed, a trailing backslash).
std::optional<std::vector<std::string>> desktop_exec_arguments(std::string_view value);

}  // namespace corvane::platform
