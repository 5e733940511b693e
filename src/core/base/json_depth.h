#pragma once

#include <string_view>

namespace corvane {

// Deeper nesting than any file or answer of the program has. Turning a value
// back into text recurses once per level, so a reader refuses a deeper text
// before it parses it: a hostile one would otherwise overflow the stack.
inline constexpr int MAX_JSON_NESTING = 256;

// True when the arrays and objects of the JSON text nest no deeper than
// `max_depth` (counted from the text alone, strings skipped).
bool json_nesting_within(std::string_view text, int max_depth = MAX_JSON_NESTING);

}  // namespace corvane
