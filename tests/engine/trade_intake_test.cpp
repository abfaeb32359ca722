#include "trade_fixture.hpp"

#include <gmock/gmock.h>

#include <pthread.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

using namespace pellomar;
using pellomar::testing::TradeFixture;
using ::testing::ElementsAre;

namespace {

// Trades stop at once for want of keys, so these tests see only what the intake decides.
class IntakeTest : public TradeFixture {
protected:
    void SetUp() override {
        TradeFixture::SetUp();
        settings.api_key.clear();
    }

    void arm() {
        engine->enable_trading(true);
        clock->advance(1.0); // "now" lies after the arming instant
        clear_logs();
    }

    // Logs of one intake step for one payload.
    std::vector<std::string> take(const json& payload) {
        clear_logs();
        queue->push(payload);
        engine->_tick_signals();
        return logs();
    }
};

const std::string kNoKeys = "❌ Trade: API/Secret mancanti.";

TEST_F(IntakeTest, FiltersDropPayloadsForGoodWhileStoppedOrDisconnected) {
    const json payload = {{"signal", "buy"}, {"at", 1'700'000'005}};

    EXPECT_THAT(take(payload), ElementsAre("⏭️ Ignorato: STATO STOP."));
    EXPECT_EQ(site_checks, 0);

    arm();
    site_connected = false;
    EXPECT_THAT(take(payload), ElementsAre("⏭️ Ignorato: SITO NON CONNESSO."));
    EXPECT_EQ(engine->get_ui_state().decision, "-");

    // Nothing was remembered: the same payload is not a duplicate once the site is back.
    site_connected = true;
    EXPECT_THAT(take(payload), ElementsAre("📥 Signal RX — BUY BTCUSDC (1700000005)", kNoKeys));
    EXPECT_TRUE(queue->empty());
}

TEST_F(IntakeTest, TakesOnePayloadPerStepAndDropsWhatIsNoObject) {
    arm();
    engine->_tick_signals(); // empty queue
    EXPECT_TRUE(logs().empty());

    for (const json& item : {json::array({1, 2}), json("buy"), json(5), json(nullptr)})
        queue->push(item);
    queue->push({{"signal", "hold"}, {"at", 1'700'000'010}});
    for (int i = 0; i < 4; ++i)
        engine->_tick_signals();
    EXPECT_TRUE(logs().empty());
    EXPECT_EQ(queue->size(), 1u);

    engine->_tick_signals();
    EXPECT_THAT(logs(), ElementsAre("🟡 HOLD BTCUSDC (1700000010) — no action"));
}

TEST_F(IntakeTest, ArmingInstantItselfIsPreArmAndOneMillisecondLaterPasses) {
    engine->enable_trading(true); // armed at 2023-11-14T22:13:20Z exactly
    clock->advance(5.0);

    EXPECT_THAT(take({{"signal", "buy"}, {"at", 1'700'000'000'000}}),
                ElementsAre("⏭️ Ignorato: pre-ARM (signal=BUY at=2023-11-14T22:13:20+00:00)."));
    // The same instant written with another offset is compared as an instant and shown with its offset.
    EXPECT_THAT(take({{"signal", "sell"}, {"at", "2023-11-14T23:13:20+01:00"}}),
                ElementsAre("⏭️ Ignorato: pre-ARM (signal=SELL at=2023-11-14T23:13:20+01:00)."));
    EXPECT_THAT(take({{"signal", "hold"}, {"at", 1'700'000'000'001}}),
                ElementsAre("🟡 HOLD BTCUSDC (1700000000001) — no action"));
}

TEST_F(IntakeTest, TimeFormsAsReadFromThePayload) {
    // Armed at the last microsecond of year 9999: every readable time is pre-ARM and shows how it was
    // read; an unreadable one becomes "now", the arming instant itself.
    clock->set_utc(UtcTime(std::chrono::microseconds(253'402'300'799'999'999)));
    engine->enable_trading(true);
    const std::string now = "9999-12-31T23:59:59.999999+00:00";

    json deep = json::array();
    for (int i = 0; i < 500; ++i) { // deeper than any text form shows, as deep as the poller lets through
        json outer = json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }

    const struct {
        json raw;
        std::string shown;
    } cases[] = {
        {1'700'000'000, "2023-11-14T22:13:20+00:00"},
        {1'700'000'000.5, "2023-11-14T22:13:20.500000+00:00"},
        {1'700'000'000'123, "2023-11-14T22:13:20.123000+00:00"},
        {1'000'000'000'001, "2001-09-09T01:46:40.001000+00:00"}, // above 1e12: milliseconds
        {1e12, now},                                             // 1e12 is seconds, far past 9999
        {-5, "1969-12-31T23:59:55+00:00"},
        {-62'135'596'800, "0001-01-01T00:00:00+00:00"},
        {-62'135'596'801, now},
        {"1700000000", "2023-11-14T22:13:20+00:00"},
        {" 1700000000123 ", "2023-11-14T22:13:20.123000+00:00"},
        {"1700000000.5", now}, // neither digits nor ISO
        {"-5", now},
        {"99999999999999999999999999", now},
        {"2024-03-01T10:20:30Z", "2024-03-01T10:20:30+00:00"},
        {"2024-03-01T10:20:30.123Z", "2024-03-01T10:20:30.123000+00:00"},
        {"2024-03-01T10:20:30.123456+02:00", "2024-03-01T10:20:30.123456+02:00"},
        {"2024-03-01T10:20:30-00:00", "2024-03-01T10:20:30+00:00"},
        {"2024-03-01T10:20:30+05:30:15", "2024-03-01T10:20:30+05:30:15"},
        {"2024-03-01 10:20", "2024-03-01T10:20:00+00:00"},
        {"2024-03-01T10", "2024-03-01T10:00:00+00:00"},
        {"2024-03-01", "2024-03-01T00:00:00+00:00"},
        {"9999-12-31T23:59:59.999999", "9999-12-31T23:59:59.999999+00:00"},
        {"2024-03-01T10:20:30.12Z", now}, // two fraction digits
        {"2024-03-01T10:20:30z", now},    // lower-case z
        {"2024-03-01T10:20:30+0200", now},
        {"2024-03-01T10:20:30+02", now},
        {"2024-03-01T10:20:30+24:00", now},
        {"2024-02-30", now},
        {"2024-03-01T24:00:00", now},
        {"2024-03-01T10:60", now},
        {"2024-03-01T", now},
        {"0000-01-01", now},
        {"0001-01-01T00:30:00+01:00", now}, // the instant falls in year 0
        {"9999-12-31T23:30:00-01:00", now}, // the instant falls in year 10000
        {"24-03-01", now},
        {1e308, now},
        {std::numeric_limits<std::uint64_t>::max(), now},
        {std::numeric_limits<double>::quiet_NaN(), now},
        {true, now},
        {json::array({1'700'000'000}), now},
        {json{{"at", 1'700'000'000}}, now},
        {deep, now},
    };
    for (const auto& c : cases)
        EXPECT_THAT(take({{"signal", "buy"}, {"at", c.raw}}),
                    ElementsAre("⏭️ Ignorato: pre-ARM (signal=BUY at=" + c.shown + ")."))
            << c.raw.dump().substr(0, 80);
}

TEST_F(IntakeTest, DuplicatesCompareTheTextOfTheRawTime) {
    arm();
    const struct {
        json payload;
        std::string line;
    } steps[] = {
        {{{"signal", "hold"}, {"at", "1700000100"}}, "🟡 HOLD BTCUSDC (1700000100) — no action"},
        // The same digits as a number have the same text.
        {{{"signal", "buy"}, {"at", 1'700'000'100}}, "⏭️ Ignorato: duplicato at=1700000100."},
        // A whole double keeps its ".0" and so differs.
        {{{"signal", "hold"}, {"at", 1'700'000'100.0}}, "🟡 HOLD BTCUSDC (1700000100.0) — no action"},
        // An unknown signal still moves the remembered time.
        {{{"signal", "maybe"}, {"ts", 1'700'000'200}}, "⚠️ Signal sconosciuto 'maybe' (1700000200) — ignorato"},
        {{{"signal", "buy"}, {"timestamp", 1'700'000'200}}, "⏭️ Ignorato: duplicato at=1700000200."},
        // Without a time the raw time is empty, which never counts as a duplicate.
        {{{"signal", "hold"}}, "🟡 HOLD BTCUSDC () — no action"},
        {{{"signal", "hold"}}, "🟡 HOLD BTCUSDC () — no action"},
        // Unset values fall through to the next key...
        {{{"signal", "hold"}, {"at", 0}, {"timestamp_utc", ""}, {"ts", 1'700'000'300}},
         "🟡 HOLD BTCUSDC (1700000300) — no action"},
        // ...a key in another letter case is found when no usual key is set...
        {{{"signal", "hold"}, {"TS", 1'700'000'400}}, "🟡 HOLD BTCUSDC (1700000400) — no action"},
        // ...and when all are unset, the first of them in payload order is taken as it is.
        {{{"signal", "hold"}, {"ts", ""}, {"at", 0}}, "🟡 HOLD BTCUSDC () — no action"},
        {{{"signal", "hold"}, {"at", 0}, {"ts", ""}},
         "⏭️ Ignorato: pre-ARM (signal=HOLD at=1970-01-01T00:00:00+00:00)."},
        {{{"signal", "hold"}, {"at", true}}, "🟡 HOLD BTCUSDC (true) — no action"},
        {{{"signal", "hold"}, {"at", true}}, "⏭️ Ignorato: duplicato at=true."},
    };
    for (const auto& step : steps)
        EXPECT_THAT(take(step.payload), ElementsAre(step.line)) << step.payload.dump();
}

TEST_F(IntakeTest, HoldAndTradeSignalsWriteTheStatusRecord) {
    arm();
    take({{"signal", "hold"}, {"pair", "ethusdt"}, {"at", "2023-11-14T22:15:00Z"}});
    UiState state = engine->get_ui_state();
    EXPECT_EQ(state.decision, "HOLD");
    EXPECT_EQ(state.last_action, "NO ACTION");
    EXPECT_EQ(state.updated, "2023-11-14T22:15:00Z");
    EXPECT_EQ(state.symbol, "ETHUSDT");

    // An unknown signal leaves the record alone.
    take({{"signal", "short"}, {"pair", "solusdc"}, {"at", 1'700'000'500}});
    state = engine->get_ui_state();
    EXPECT_EQ(state.decision, "HOLD");
    EXPECT_EQ(state.symbol, "ETHUSDT");

    // A trade signal leaves last_action to the trade, which here stops at once.
    EXPECT_THAT(take({{"signal", "sell"}, {"pair", "btcusdc"}, {"at", 1'700'000'600}}),
                ElementsAre("📥 Signal RX — SELL BTCUSDC (1700000600)", kNoKeys));
    state = engine->get_ui_state();
    EXPECT_EQ(state.decision, "SELL");
    EXPECT_EQ(state.last_action, "NO ACTION");
    EXPECT_EQ(state.updated, "1700000600");
    EXPECT_EQ(state.symbol, "BTCUSDC");
}

TEST_F(IntakeTest, SignalAndPairAreNormalised) {
    arm();
    settings.symbol = "bnbusdt";
    const struct {
        json payload;
        std::string line;
        int settings_reads; // for the pair; a trade reads them once more
    } cases[] = {
        {{{"Signal", " BUY "}, {"pair", "BTCUSDC"}, {"at", 1'700'000'001}},
         "📥 Signal RX — BUY BTCUSDC (1700000001)",
         0},
        {{{"SIGNAL", "Sell"}, {"signal", nullptr}, {"pair", "BTCUSDC"}, {"at", 1'700'000'002}},
         "📥 Signal RX — SELL BTCUSDC (1700000002)",
         0},
        {{{"signal", nullptr}, {"pair", "BTCUSDC"}, {"at", 1'700'000'003}},
         "🟡 HOLD BTCUSDC (1700000003) — no action",
         0},
        {{{"signal", ""}, {"pair", "BTCUSDC"}, {"at", 1'700'000'004}},
         "⚠️ Signal sconosciuto '' (1700000004) — ignorato",
         0},
        {{{"signal", "buy"}, {"pair", " ethusdt "}, {"at", 1'700'000'005}},
         "📥 Signal RX — BUY ETHUSDT (1700000005)",
         0},
        {{{"signal", "buy"}, {"pair", ""}, {"symbol", "solusdc"}, {"at", 1'700'000'006}},
         "📥 Signal RX — BUY SOLUSDC (1700000006)",
         0},
        {{{"signal", "buy"}, {"pair", "btc\r\nusdc"}, {"at", 1'700'000'007}},
         "📥 Signal RX — BUY BTC\r\nUSDC (1700000007)",
         0},
        {{{"signal", "buy"}, {"at", 1'700'000'008}}, "📥 Signal RX — BUY BNBUSDT (1700000008)", 1},
    };
    for (const auto& c : cases) {
        settings_reads = 0;
        const std::vector<std::string> lines = take(c.payload);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), c.line) << c.payload.dump();
        EXPECT_EQ(settings_reads, c.settings_reads + (lines.size() > 1 ? 1 : 0)) << c.payload.dump();
    }

    settings.symbol.clear();
    EXPECT_THAT(take({{"signal", "hold"}, {"at", 1'700'000'100}}),
                ElementsAre("🟡 HOLD BTCUSDC (1700000100) — no action"));
}

TEST_F(IntakeTest, HostileValuesEndInAnOrdinaryOutcome) {
    arm();
    json deep = json::object();
    for (int i = 0; i < 500; ++i) { // deeper than any text form shows, as deep as the poller lets through
        json outer = json::object();
        outer["x"] = std::move(deep);
        deep = std::move(outer);
    }
    const std::string long_text(100'000, 'q');

    const struct {
        json payload;
        std::string line;
    } cases[] = {
        {{{"signal", 1}, {"at", 1'700'000'001}}, "⚠️ Signal sconosciuto '1' (1700000001) — ignorato"},
        {{{"signal", true}, {"at", 1'700'000'002}}, "⚠️ Signal sconosciuto 'true' (1700000002) — ignorato"},
        {{{"signal", json::array({"buy"})}, {"at", 1'700'000'003}},
         "⚠️ Signal sconosciuto '[\"buy\"]' (1700000003) — ignorato"},
        {{{"signal", json{{"x", "buy"}}}, {"at", 1'700'000'004}},
         "⚠️ Signal sconosciuto '{\"x\":\"buy\"}' (1700000004) — ignorato"},
        {{{"signal", deep}, {"at", 1'700'000'005}}, "⚠️ Signal sconosciuto '{...}' (1700000005) — ignorato"},
        {{{"signal", long_text}, {"at", 1'700'000'006}},
         "⚠️ Signal sconosciuto '" + long_text + "' (1700000006) — ignorato"},
        {{{"signal", "hold"}, {"pair", 123}, {"at", 1'700'000'007}}, "🟡 HOLD 123 (1700000007) — no action"},
        {{{"signal", "hold"}, {"pair", json::array({"btcusdc"})}, {"at", 1'700'000'008}},
         "🟡 HOLD [\"BTCUSDC\"] (1700000008) — no action"},
        // Unreadable times count as now, which lies after the arming.
        {{{"signal", "hold"}, {"at", "NaN"}}, "🟡 HOLD BTCUSDC (NaN) — no action"},
        {{{"signal", "hold"}, {"at", std::numeric_limits<double>::quiet_NaN()}},
         "🟡 HOLD BTCUSDC (nan) — no action"},
        {{{"signal", "hold"}, {"at", 1e308}}, "🟡 HOLD BTCUSDC (1e+308) — no action"},
        {{{"signal", "hold"}, {"at", deep}}, "🟡 HOLD BTCUSDC ({...}) — no action"},
    };
    for (const auto& c : cases)
        EXPECT_THAT(take(c.payload), ElementsAre(c.line)) << c.line.substr(0, 60);
}

// Runs `work` on a thread with the small stack some platforms give secondary threads (512 KiB on macOS).
void on_small_stack(const std::function<void()>& work) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t thread;
    auto* task = new std::function<void()>(work);
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      std::unique_ptr<std::function<void()>> own(static_cast<std::function<void()>*>(arg));
                      (*own)();
                      return nullptr;
                  },
                  task),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST_F(IntakeTest, DeeplyNestedValuesAreReadInPlaceOnASmallStack) {
    arm();
    // Built and handed over by moves only: a copy of it would recurse once per level.
    json deep = json::array();
    for (int i = 0; i < 200'000; ++i) {
        json outer = json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    json payload = {{"signal", "hold"}, {"pair", "btcusdc"}};
    payload["at"] = std::move(deep);
    queue->push(std::move(payload));
    queue->push({{"signal", "buy"}, {"at", json::array({json::array({1})})}});

    on_small_stack([&] {
        engine->_tick_signals();
        engine->_tick_signals();
    });
    EXPECT_THAT(logs(),
                ElementsAre("🟡 HOLD BTCUSDC ([...]) — no action", "📥 Signal RX — BUY BTCUSDC ([[1]])", kNoKeys));
}

} // namespace
