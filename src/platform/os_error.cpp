#include "platform/os_error.h"

namespace corvane::platform::detail {

SystemError make_system_error(const std::string& action, const std::string& system_text) {
    std::string text = system_text;
    // System texts come with trailing line breaks and sometimes a full stop.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) text = "unknown error";
    return SystemError(action + ": " + text + ".");
}

}  // namespace corvane::platform::detail
