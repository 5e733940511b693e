#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "core/base/iso_time.h"

namespace corvane {

// The time source of the sync engine and the Drive client: the wall clock
// they read and the waits they make. Tests inject their own to set the time
// and to record or skip the waits.
class Clock {
public:
    virtual ~Clock() = default;

    virtual UtcTime now() const = 0;
    // Waits `duration`; returns early once `stop` is requested.
    virtual void sleep_for(std::chrono::milliseconds duration, std::stop_token stop) = 0;

    // now() as seconds since the Unix epoch, the form of the queue's times.
    double seconds_since_epoch() const;
};

// The system's wall clock with waits that a stop request ends.
std::shared_ptr<Clock> system_clock();

}  // namespace corvane
