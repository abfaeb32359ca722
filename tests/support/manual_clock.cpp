/*
 * Keeps test time as an atomic count of microseconds, and both now() and now_utc() derive from
 * that count. Seconds passed in are turned into the same unit, so advance() and sleep() are plain
 * additions. Pauses are also summed separately, so advance(), set() and set_utc() leave slept()
 * unchanged.
 */
#include "manual_clock.hpp"

#include <thread>

namespace pellomar {

namespace {
std::int64_t to_micros(double seconds) {
    return utc_from_epoch(seconds).time_since_epoch().count();
}
} // namespace

ManualClock::ManualClock(double start_epoch_seconds) : _micros(to_micros(start_epoch_seconds)) {}

double ManualClock::now() const {
    return static_cast<double>(_micros.load()) / 1e6;
}

UtcTime ManualClock::now_utc() const {
    return UtcTime(std::chrono::microseconds(_micros.load()));
}

void ManualClock::sleep(double seconds) {
    // A zero or negative pause adds nothing to either count but still yields.
    if (seconds > 0) {
        _micros += to_micros(seconds);
        _slept_micros += to_micros(seconds);
    }
    std::this_thread::yield();
}

void ManualClock::advance(double seconds) {
    _micros += to_micros(seconds);
}

void ManualClock::set(double epoch_seconds) {
    _micros = to_micros(epoch_seconds);
}

void ManualClock::set_utc(UtcTime instant) {
    _micros = instant.time_since_epoch().count();
}

double ManualClock::slept() const {
    return static_cast<double>(_slept_micros.load()) / 1e6;
}

} // namespace pellomar
