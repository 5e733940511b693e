#pragma once

#include <string>
#include <vector>

namespace corvane {

// Replaces every occurrence of each secret in `text` with "[hidden]", so an
// error text that a server echoes back never shows a token or a code.
// Secrets shorter than 6 characters are left alone: they would hide
// ordinary words and protect nothing.
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace corvane
