/*
 * Checks a clock that moves when told to, including its UTC conversions, and a queue filled by
 * four threads at once; each test builds its own objects, so nothing carries over.
 */
#include "common/clock.hpp"
#include "common/thread_safe_queue.hpp"
#include "support/manual_clock.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace pellomar;

TEST(ManualClock, MovesOnlyWhenToldAndCountsPauses) {
    ManualClock clock(1000.0);
    EXPECT_DOUBLE_EQ(clock.now(), 1000.0);
    clock.sleep(0.6);
    EXPECT_DOUBLE_EQ(clock.now(), 1000.6);
    EXPECT_DOUBLE_EQ(clock.slept(), 0.6);
    clock.advance(2.4);
    EXPECT_DOUBLE_EQ(clock.now(), 1003.0);
    EXPECT_EQ(clock.now_utc(), utc_from_epoch(1003.0));
    EXPECT_DOUBLE_EQ(epoch_from_utc(clock.now_utc()), 1003.0);
}

TEST(ThreadSafeQueue, KeepsOrderAcrossThreads) {
    ThreadSafeQueue<int> q;
    EXPECT_FALSE(q.try_pop().has_value());
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&q, t] {
            for (int i = 0; i < 1000; ++i)
                q.push(t * 1000 + i);
        });
    for (auto& p : producers)
        p.join();
    // Starting at -1 lets item 0 of each producer pass the strictly-greater check. 2005 is item 5
    // of producer 2, so a swap within one producer fails, while producers may interleave freely.
    std::vector<int> last(4, -1);
    int count = 0;
    while (auto item = q.try_pop()) {
        const int t = *item / 1000;
        EXPECT_GT(*item % 1000, last[t]);
        last[t] = *item % 1000;
        ++count;
    }
    EXPECT_EQ(count, 4000);
}
