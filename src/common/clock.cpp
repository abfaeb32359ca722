/*
 * Converts between epoch seconds held as doubles and microsecond UTC instants, reads and sleeps on
 * the system clock, and formats local time. Both directions use the same factor of a million.
 */
#include "clock.hpp"

#include <array>
#include <cmath>
#include <ctime>
#include <thread>

namespace pellomar {

namespace {
std::int64_t to_micros(double seconds) {
    // Rounds to the nearest microsecond; a plain cast would cut a product lying just below a whole
    // number down by one.
    return static_cast<std::int64_t>(std::llround(seconds * 1e6));
}
} // namespace

UtcTime utc_from_epoch(double epoch_seconds) {
    return UtcTime(std::chrono::microseconds(to_micros(epoch_seconds)));
}

double epoch_from_utc(UtcTime instant) {
    return static_cast<double>(instant.time_since_epoch().count()) / 1e6;
}

double SystemClock::now() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

UtcTime SystemClock::now_utc() const {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

void SystemClock::sleep(double seconds) {
    // Zero, negative and NaN durations return at once.
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::shared_ptr<Clock> system_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

std::string local_timestamp(double epoch_seconds) {
    // Floor keeps instants before 1970 in their own second: -0.5 gives -1, where a cast would give
    // 0.
    const auto secs = static_cast<std::time_t>(std::floor(epoch_seconds));
    std::tm local{};
    localtime_r(&secs, &local);
    std::array<char, 32> buf{};
    const std::size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S", &local);
    return {buf.data(), n};
}

} // namespace pellomar
