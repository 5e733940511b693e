#include <chrono>

#include "platform/process.h"

namespace corvane::platform {

double monotonic_seconds() {
    using Seconds = std::chrono::duration<double>;
    return std::chrono::duration_cast<Seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace corvane::platform
