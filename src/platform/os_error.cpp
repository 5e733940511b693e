#include "platform/os_error.h"

namespace corvane::platform::detail {

std::string trimmed_system_text(std::string text) {
    // System texts come with trailing line breaks and sometimes a full stop.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) text = "unknown error";
    return text;
}

SystemError make_system_error(const std::string& action, const std::string& system_text) {
    return SystemError(action + ": " + trimmed_system_text(system_text) + ".");
}

}  // namespace corvane::platform::detail
