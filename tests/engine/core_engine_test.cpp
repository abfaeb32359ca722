#include "core_fixture.hpp"

#include <future>
#include <set>
#include <stdexcept>

using namespace pellomar;
using namespace pellomar::testing;

namespace {

class EngineCoreTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // No keys: the steps read the settings every pass but make no request.
        settings.api_key.clear();
        settings.api_secret.clear();
    }
    int reads() {
        std::lock_guard lock(settings_mutex);
        return settings_reads;
    }
};

} // namespace

TEST_F(EngineCoreTest, FreshEngineHasInitialRecordsAndNoThread) {
    make_engine();
    const UiState ui = engine->get_ui_state();
    EXPECT_EQ(ui.decision, "-");
    EXPECT_EQ(ui.position, "unknown");
    EXPECT_EQ(ui.last_action, "-");
    EXPECT_FALSE(ui.symbol.has_value());
    for (const double amount :
         {ui.borrowed_base, ui.borrowed_quote, ui.free_base, ui.free_quote, ui.price, ui.est_equity_quote})
        EXPECT_EQ(amount, 0.0);
    EXPECT_FALSE(ui.have_sl);
    EXPECT_FALSE(ui.have_tp);
    EXPECT_EQ(ui.updated, "");
    EXPECT_EQ(TraderEngineTestAccess::pos_last(*engine).pos, "unknown");
    EXPECT_FALSE(TraderEngineTestAccess::cached(*engine).symbol.has_value());
    EXPECT_FALSE(TraderEngineTestAccess::last_entry(*engine).side.has_value());
    EXPECT_FALSE(engine->_thr_running());
    EXPECT_EQ(engine->_arming(), (std::pair<bool, std::optional<UtcTime>>{false, std::nullopt}));
    // Construction reads nothing, logs nothing, asks nothing.
    EXPECT_EQ(reads(), 0);
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(EngineCoreTest, UiStateIsHandedOutAsACopy) {
    make_engine();
    UiState copy = engine->get_ui_state();
    copy.decision = "BUY";
    copy.have_sl = true;
    EXPECT_EQ(engine->get_ui_state().decision, "-");
    EXPECT_FALSE(engine->get_ui_state().have_sl);
    engine->enable_trading(true);
    EXPECT_EQ(engine->get_ui_state().last_action, "ARMED");
    EXPECT_EQ(copy.last_action, "-");
}

TEST_F(EngineCoreTest, ArmingAndDisarming) {
    make_engine();
    TraderEngineTestAccess::next_sync(*engine) = noon();
    TraderEngineTestAccess::last_signal_at(*engine) = "1714564800";
    TraderEngineTestAccess::pos_last(*engine).pos = "long";

    engine->enable_trading(true);
    EXPECT_EQ(engine->_arming(), (std::pair<bool, std::optional<UtcTime>>{true, noon()}));

    // Arming again moves the arming time forward.
    clock->advance(7.5);
    engine->enable_trading(true);
    const UtcTime second = noon() + std::chrono::milliseconds(7500);
    EXPECT_EQ(engine->_arming(), (std::pair<bool, std::optional<UtcTime>>{true, second}));

    // Disarming keeps the arming time and is logged every time.
    clock->advance(1);
    engine->enable_trading(false);
    engine->enable_trading(false);
    EXPECT_EQ(engine->_arming(), (std::pair<bool, std::optional<UtcTime>>{false, second}));
    EXPECT_EQ(engine->get_ui_state().last_action, "STOP");
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "🛡️ Armato: ignoro segnali precedenti, attendo il prossimo.",
                                "🛡️ Armato: ignoro segnali precedenti, attendo il prossimo.",
                                "🛑 Disarmato.",
                                "🛑 Disarmato.",
                            }));
    // Nothing else is reset.
    EXPECT_EQ(TraderEngineTestAccess::next_sync(*engine), noon());
    EXPECT_EQ(TraderEngineTestAccess::last_signal_at(*engine), "1714564800");
    EXPECT_EQ(TraderEngineTestAccess::pos_last(*engine).pos, "long");
}

TEST_F(EngineCoreTest, ArmedFlagNeverTravelsWithAnOlderArmingTime) {
    make_engine();
    std::atomic<bool> done{false};
    std::atomic<long long> stale{0};
    // The window's thread arms again and again, each time later, disarming in between.
    std::thread window([&] {
        for (int i = 0; i < 20000; ++i) {
            engine->enable_trading(false);
            clock->advance(1);
            engine->enable_trading(true);
        }
        done = true;
    });
    // The clock only moves while disarmed, so an armed flag read after the clock must come with an arming
    // time no earlier than that clock reading.
    while (!done) {
        const UtcTime before = clock->now_utc();
        const auto [armed, at] = engine->_arming();
        if (armed && (!at || *at < before)) ++stale;
    }
    window.join();
    EXPECT_EQ(stale.load(), 0);
}

TEST_F(EngineCoreTest, LoopSkipsTheRestOfAPassAfterAnErrorAndPausesAfterEveryPass) {
    struct Case {
        std::function<void()> fail;
        std::string line;
    };
    const std::vector<Case> cases = {
        {[] { throw std::runtime_error("settings unavailable"); }, "❌ Engine error: settings unavailable"},
        {[] { throw std::runtime_error(""); }, "❌ Engine error: "},
    };
    for (const auto& c : cases) {
        logs.clear();
        const double slept_before = clock->slept();
        std::vector<std::string> events;
        std::shared_ptr<TraderEngine> eng;
        int calls = 0;
        // Each read is stamped with the pauses taken so far, which tells the passes apart.
        auto stamp = [&](const std::string& what) {
            events.push_back(what + "@" + fixed(clock->slept() - slept_before, 1));
        };
        EngineOptions options;
        options.exchange = ExchangeEndpoint{server.base_url(), clock, 0.5};
        options.clock = clock;
        eng = std::make_shared<TraderEngine>(
            [&] {
                stamp("settings");
                ++calls;
                if (calls == 1) c.fail();
                if (calls == 3) eng->stop();
                return RuntimeSettings{};
            },
            logs.sink(), queue,
            [&] {
                stamp("connected");
                return true;
            },
            options);
        eng->enable_trading(true);
        eng->_run(); // on this thread: ends at the top of the pass after the stop

        // The signal step may read more; the first six reads tell what ran.
        ASSERT_GE(events.size(), 6u);
        events.resize(6);
        EXPECT_EQ(events, (std::vector<std::string>{"connected@0.0", "settings@0.0",   // scheduler fails
                                                    "connected@0.2", "settings@0.2",   // scheduler
                                                    "connected@0.2", "settings@0.2"})) // monitor
            << c.line;
        EXPECT_EQ(logs.starting_with("❌"), std::vector<std::string>{c.line});
        EXPECT_NEAR(clock->slept() - slept_before, 0.4, 1e-9);
    }
}

TEST_F(EngineCoreTest, StartTwiceRunsOneWorker) {
    make_engine();
    engine->enable_trading(true);
    std::set<std::thread::id> workers;
    settings_hook = [&] { workers.insert(std::this_thread::get_id()); };
    engine->start();
    engine->start();
    ASSERT_TRUE(eventually([&] { return reads() >= 50; }));
    engine->start();
    ASSERT_TRUE(eventually([&] { return reads() >= 100; }));
    {
        std::lock_guard lock(settings_mutex);
        EXPECT_EQ(workers.size(), 1u);
        EXPECT_EQ(workers.count(std::this_thread::get_id()), 0u);
    }
    EXPECT_TRUE(engine->_thr_running());
    engine->stop();
    EXPECT_TRUE(eventually([&] { return !engine->_thr_running(); }));
}

TEST_F(EngineCoreTest, StopLetsThePassAndPauseFinishAndCannotBeUndone) {
    make_engine();
    engine->enable_trading(true);
    std::atomic<bool> hold{false};
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    settings_hook = [&] {
        if (hold.exchange(false)) {
            entered.set_value();
            released.wait();
        }
    };
    engine->start();
    ASSERT_TRUE(eventually([&] { return reads() >= 10; }));
    hold = true;
    entered.get_future().wait(); // the worker is inside a step now
    const double slept_before = clock->slept();

    engine->stop(); // returns while the step is still under way
    EXPECT_TRUE(engine->_thr_running());
    release.set_value();
    ASSERT_TRUE(eventually([&] { return !engine->_thr_running(); }));
    // The pass under way finished and took its pause; no further pass began.
    EXPECT_NEAR(clock->slept() - slept_before, 0.2, 1e-9);
    const int reads_at_end = reads();

    // A stopped engine stays stopped: a new worker ends at once.
    engine->start();
    ASSERT_TRUE(eventually([&] { return !engine->_thr_running() && engine.use_count() == 1; }));
    EXPECT_EQ(reads(), reads_at_end);
    EXPECT_NEAR(clock->slept() - slept_before, 0.2, 1e-9);
}

TEST_F(EngineCoreTest, WorkerKeepsTheEngineAliveUntilItEnds) {
    make_engine();
    engine->enable_trading(true);
    std::weak_ptr<TraderEngine> weak = engine;
    TraderEngine* raw = engine.get();
    engine->start();
    engine.reset(); // the window's reference is gone; the worker still runs
    const int before = reads();
    ASSERT_TRUE(eventually([&] { return reads() >= before + 20; }));
    EXPECT_FALSE(weak.expired());
    raw->stop(); // the worker holds it until it sees the flag
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST_F(EngineCoreTest, WorkerSurvivesFailingStepsAndExchangeAnswersOfTheWrongKind) {
    // Keys present and every exchange answer of the wrong shape: the worker logs and keeps running.
    settings.api_key = "test-key";
    settings.api_secret = "test-secret";
    server.on_default([](const RecordedRequest&) { return FakeResponse::json_body(json{{"unexpected", {1, 2}}}); });
    server.on_json("GET", "/sapi/v1/margin/maxBorrowable", json{{"amount", json{{"v", 1}}}});
    server.on_json("GET", "/api/v3/time", json::array({1, 2, 3}));
    server.on_json("GET", "/sapi/v1/margin/isolated/account", json{{"assets", json{{"x", 1}}}});
    server.on_json("GET", "/api/v3/ticker/price", json{{"price", json::object()}});
    make_engine();
    engine->enable_trading(true);
    clock->set_utc(noon() + std::chrono::seconds(4 * 60 + 45)); // the first boundary refresh comes soon
    engine->start();
    ASSERT_TRUE(eventually([&] { return clock->now_utc() > noon() + std::chrono::minutes(6); }));
    ASSERT_TRUE(eventually([&] { return !logs.starting_with("❌ Prefetch maxBorrowable ERR — ").empty(); }));
    EXPECT_TRUE(engine->_thr_running());
    engine->stop();
    EXPECT_TRUE(eventually([&] { return !engine->_thr_running(); }));
    EXPECT_FALSE(server.requests_to("/sapi/v1/margin/isolated/account").empty());
}
