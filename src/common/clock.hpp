#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace pellomar {

// A UTC instant with microsecond resolution.
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// The one source of time for everything that schedules, stamps or pauses. Production code uses the
// system clock; tests hand in a manual clock and move it instead of sleeping.
class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock epoch seconds.
    virtual double now() const = 0;
    // The same instant as a UTC date-time.
    virtual UtcTime now_utc() const = 0;
    // Blocks the calling thread for `seconds` (a test clock may move itself forward instead).
    virtual void sleep(double seconds) = 0;
};

class SystemClock final : public Clock {
public:
    double now() const override;
    UtcTime now_utc() const override;
    void sleep(double seconds) override;
};

// The process's system clock, shared by every default argument.
std::shared_ptr<Clock> system_clock();

// Epoch seconds to UTC date-time and back.
UtcTime utc_from_epoch(double epoch_seconds);
double epoch_from_utc(UtcTime instant);

// Local date and time of an epoch instant as "%Y-%m-%d %H:%M:%S".
std::string local_timestamp(double epoch_seconds);

} // namespace pellomar
