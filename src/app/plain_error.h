#pragma once

#include <string>

namespace corvane::app {

// An upload failure as the queue window says it: what happened in plain
// words for the failures that come up again and again, else the text itself.
std::string plain_error(const std::string& error);

}  // namespace corvane::app
