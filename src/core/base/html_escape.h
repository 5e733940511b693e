#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Text made safe to stand in HTML, in element content and in quoted
// attribute values alike.
std::string html_escape(std::string_view text);

}  // namespace corvane
