#pragma once

#include <string>
#include <string_view>

namespace corvane {

// `text` without the Unicode white space at either end. Reading stops at an
// invalid UTF-8 sequence, which stays.
std::string_view trim_white_space(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms or surrogates).
bool valid_utf8(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD, the way Drive
// and the window can take it. Local file names are bytes (Linux) or may hold
// unpaired surrogates (Windows), so they are not always valid UTF-8.
std::string with_invalid_utf8_replaced(std::string_view text);

}  // namespace corvane
