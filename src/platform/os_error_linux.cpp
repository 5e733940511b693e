#include <cstring>

#include "platform/os_error.h"

namespace corvane::platform::detail {

std::string errno_text(int code) {
    char buffer[256] = {};
    // GNU strerror_r returns the text, which may or may not be the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return text ? std::string(text) : std::string("error ") + std::to_string(code);
}

void throw_errno(const std::string& action, int code) {
    throw make_system_error(action, errno_text(code));
}

}  // namespace corvane::platform::detail
