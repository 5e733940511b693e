#include <stdexcept>

#include "platform/os_error.h"

namespace corvane::platform::detail {

void check_lock_name(const std::string& name) {
    if (name.empty() || name.find_first_of("/\\") != std::string::npos || name == "." ||
        name == "..") {
        throw std::invalid_argument("The lock name \"" + name +
                                    "\" is empty or holds a slash or backslash.");
    }
    // The system would read the name only up to the NUL: another lock.
    if (name.find('\0') != std::string::npos) {
        throw std::invalid_argument("A lock name cannot hold a NUL character.");
    }
}

}  // namespace corvane::platform::detail
