/*
 * Supplies the shared clock that reads real time and whose waits end at the timeout or at a stop
 * request.
 */
#include "core/base/clock.h"

#include <condition_variable>
#include <mutex>

namespace corvane {

namespace {

class SystemClock : public Clock {
public:
    UtcTime now() const override { return utc_now(); }
    void sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        // Nothing notifies this condition variable, and the false predicate sends spurious
        // wake-ups back to waiting for the rest of the duration.
        never.wait_for(lock, stop, duration, [] { return false; });
    }
};

}  // namespace

double Clock::seconds_since_epoch() const {
    return std::chrono::duration<double>(now().time_since_epoch()).count();
}

std::shared_ptr<Clock> system_clock() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace corvane
