#pragma once

#include <stdexcept>
#include <string>

namespace corvane::platform {

// A failure of an operating-system facility. The message is a complete
// sentence that ends with the operating system's own description.
class SystemError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace corvane::platform
