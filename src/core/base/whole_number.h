#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane {

// A strict whole number: an optional leading "-" or "+" and one or more ASCII
// digits, nothing else (no spaces). Returns nothing on any other text and on
// overflow. Never throws.
std::optional<std::int64_t> parse_whole_number(std::string_view text);

}  // namespace corvane
