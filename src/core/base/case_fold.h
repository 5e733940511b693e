#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Full Unicode case folding of UTF-8 text ("ß" becomes "ss"), through ICU.
// Invalid UTF-8 sequences are replaced with U+FFFD.
std::string case_fold(std::string_view utf8);

// Equality under full case folding.
bool equal_case_folded(std::string_view a, std::string_view b);

// Ordering by the case-folded texts (byte order of the folded UTF-8).
bool less_case_folded(std::string_view a, std::string_view b);

// Full Unicode lower-case mapping (root locale), through ICU. Invalid UTF-8
// sequences are replaced with U+FFFD.
std::string lower_case(std::string_view utf8);

}  // namespace corvane
