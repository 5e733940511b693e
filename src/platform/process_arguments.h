#pragma once

#include <string>
#include <vector>

#include "platform/process.h"

namespace corvane::platform::detail {

// Throws std::invalid_argument when there is no program, or when an argument
// could not reach the child whole.
void require_program(const std::vector<std::string>& arguments);

// Throws std::invalid_argument for a variable name that is empty or holds
// "=" or NUL, or a value that holds NUL.
void require_environment(const std::vector<EnvironmentVariable>& environment);

}  // namespace corvane::platform::detail
