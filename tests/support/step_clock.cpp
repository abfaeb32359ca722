/*
 * Time is a microsecond counter that, once constructed, changes only in step(). sleep() adds a
 * ticketed entry to _parked and waits; step() removes the earliest entry and puts its ticket in
 * _let_go for the woken thread to consume.
 */
#include "step_clock.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace pellomar::testing {

namespace {

std::int64_t to_micros(double seconds) {
    return static_cast<std::int64_t>(std::llround(seconds * 1e6));
}

} // namespace

StepClock::StepClock(double start_epoch_seconds) : _micros(to_micros(start_epoch_seconds)) {}

double StepClock::now() const {
    return static_cast<double>(_micros.load()) / 1e6;
}

UtcTime StepClock::now_utc() const {
    return UtcTime(std::chrono::microseconds(_micros.load()));
}

void StepClock::sleep(double seconds) {
    // Written as a negation so that NaN returns here too.
    if (!(seconds > 0)) return;
    std::unique_lock lock(_mutex);
    if (_released) {
        lock.unlock();
        // Threads that were not stopped must not spin at full speed while the test ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
    }
    const std::uint64_t ticket = _next_ticket++;
    _parked.push_back({_micros.load() + to_micros(seconds), ticket});
    _changed.notify_all();
    // Every waiter wakes on notify_all, so each looks for its own ticket and uses it up.
    _changed.wait(lock, [&] { return _released || _let_go.erase(ticket) > 0; });
    // Finds an entry only after release(), since step() removes the one it lets go.
    std::erase_if(_parked, [&](const Sleeper& s) { return s.ticket == ticket; });
}

std::size_t StepClock::parked() const {
    std::lock_guard lock(_mutex);
    return _parked.size();
}

bool StepClock::wait_parked(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return _parked.size() >= count; });
}

bool StepClock::step() {
    std::lock_guard lock(_mutex);
    if (_parked.empty()) return false;
    const auto next = std::min_element(_parked.begin(), _parked.end(), [](const Sleeper& a, const Sleeper& b) {
        return a.wake_micros != b.wake_micros ? a.wake_micros < b.wake_micros : a.ticket < b.ticket;
    });
    // Two 0.5 s pauses begun at 0 both wake at 500000, so the second step leaves the clock alone.
    if (next->wake_micros > _micros.load()) _micros = next->wake_micros;
    _let_go.insert(next->ticket);
    // Erasing here, not in the woken thread, keeps a following wait_parked() from counting it
    // again.
    _parked.erase(next);
    _changed.notify_all();
    return true;
}

void StepClock::release() {
    std::lock_guard lock(_mutex);
    _released = true;
    _changed.notify_all();
}

} // namespace pellomar::testing
