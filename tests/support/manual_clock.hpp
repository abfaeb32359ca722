#pragma once

#include "common/clock.hpp"

#include <atomic>
#include <cstdint>

namespace pellomar {

// A clock that only moves when told to. `sleep` advances it by the pause (and yields the thread), so a
// step with a pause finishes at once and the pause is visible as elapsed time.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double start_epoch_seconds = 1'700'000'000.0);
    double now() const override;
    UtcTime now_utc() const override;
    void sleep(double seconds) override;

    void advance(double seconds);
    void set(double epoch_seconds);
    void set_utc(UtcTime instant);
    // Sum of all pauses asked for through sleep().
    double slept() const;

private:
    std::atomic<std::int64_t> _micros;
    std::atomic<std::int64_t> _slept_micros{0};
};

} // namespace pellomar
