#pragma once

#include "common/clock.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace pellomar::testing {

// Simulated time for a whole window and its worker threads. A thread that pauses parks in sleep() until
// the test lets time move on; the test then moves the clock to the earliest wake-up time and lets exactly
// that one thread go (ties in the order they parked). The workers therefore take turns, time stands still
// while a worker talks to a fake, and every run follows the same schedule however fast the machine is.
class StepClock final : public Clock {
public:
    explicit StepClock(double start_epoch_seconds);

    double now() const override;
    UtcTime now_utc() const override;
    void sleep(double seconds) override;

    // Threads parked in sleep() right now.
    std::size_t parked() const;
    // Blocks (real time, bounded) until at least `count` threads are parked.
    bool wait_parked(std::size_t count, std::chrono::milliseconds timeout) const;
    // Moves the clock to the earliest wake-up time and lets that thread go; false when nobody is parked.
    bool step();
    // From now on nobody parks: every pause returns at once. For ending a test with threads still around.
    void release();

private:
    struct Sleeper {
        std::int64_t wake_micros;
        std::uint64_t ticket;
    };

    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    std::atomic<std::int64_t> _micros;
    std::vector<Sleeper> _parked;
    std::set<std::uint64_t> _let_go;
    std::uint64_t _next_ticket = 0;
    bool _released = false;
};

} // namespace pellomar::testing
