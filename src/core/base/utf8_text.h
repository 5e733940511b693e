#pragma once

#include <string_view>

namespace corvane {

// `text` without the Unicode white space at either end. Reading stops at an
// invalid UTF-8 sequence, which stays.
std::string_view trim_white_space(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms or surrogates).
bool valid_utf8(std::string_view text);

}  // namespace corvane
