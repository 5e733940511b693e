#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// Microsoft C runtime command-line rules. Arguments are separated by one
// space; an argument holding a space or a tab, or an empty one, is quoted;
// an inner double quote is written \"; backslashes are doubled only where
// they stand directly before a double quote (a written or the closing one).
std::string join_command_line(const std::vector<std::string>& arguments);

// Splits a command line back into arguments by the same rules (every
// argument, the first included, is read with the quote and backslash rules).
std::vector<std::string> split_command_line(std::string_view command_line);

// True when a double quote opened in the text is never closed.
bool has_unclosed_quote(std::string_view command_line);

}  // namespace corvane::platform
