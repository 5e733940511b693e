#pragma once

#include <string>
#include <vector>

namespace corvane::platform::detail {

// Throws std::invalid_argument when there is no program, or when an argument
// could not reach the child whole.
void require_program(const std::vector<std::string>& arguments);

}  // namespace corvane::platform::detail
