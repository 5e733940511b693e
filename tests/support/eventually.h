#pragma once

#include <chrono>
#include <thread>

namespace corvane::testing {

// Waits for a condition that another thread makes true: true as soon as it
// holds, false when it still does not after `timeout`.
template <typename Condition>
bool eventually(Condition condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

}  // namespace corvane::testing
