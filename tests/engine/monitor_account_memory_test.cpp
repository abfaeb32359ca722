// What the monitor remembers of one pass speaks for the next only when both read the same account (pair, margin
// mode, API key) and trading was not stopped in between: a key or mode changed in the form, or a stop during
// which the user traded by hand, leaves a reading that is compared with nothing the engine saw before. A close
// is still a close, and an outage of the signal site is no stop.
#include "scenario_fixture.hpp"

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <vector>

using namespace pellomar;
using namespace pellomar::testing::routes;
using pellomar::testing::FakeAccount;
using pellomar::testing::RecordedRequest;
using pellomar::testing::ScenarioTest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

class AccountMemoryTest : public ScenarioTest {
protected:
    // A long opened by a signal from 1000 USDC (0.02892 BTC, 447.5 USDC owed, entered at 50000) under its OCO,
    // watched by the monitor.
    void engines_long() {
        exchange.set_asset("USDC", {.free = 1'000.0});
        engine->_execute_trade("BTCUSDC", "buy");
        ASSERT_THAT(book(), ElementsAre("SELL STOP_LOSS_LIMIT 0.02892000", "SELL LIMIT_MAKER 0.02892000"))
            << ::testing::PrintToString(logs());
        ASSERT_DOUBLE_EQ(owed("USDC"), 447.5);
        monitor_pass();
    }

    // The stop-loss orders sent, as their stop prices.
    std::vector<std::string> stop_loss_prices() const {
        std::vector<std::string> out;
        for (const RecordedRequest& r : posts_to(kOrder))
            if (r.param("type") == "STOP_LOSS_LIMIT") out.push_back(r.param("stopPrice"));
        return out;
    }

    void expect_no_residue_and_no_close() const {
        EXPECT_THAT(lines_starting("⚠️ Debito residuo"), IsEmpty());
        EXPECT_THAT(posts_to(kRepay), IsEmpty());
        EXPECT_THAT(lines_starting("✅ POS CHIUSA"), IsEmpty());
    }
};

// The user enters the key of another account while the engine's long stands. That account is long too, owing
// 50 USDC with 0.002 BTC bought at 45000: its loan is no residue of the engine's 447.5, the position is no close,
// and its stop-loss is priced from the market, not from the other account's entry.
TEST_F(AccountMemoryTest, AnotherApiKeysPositionIsComparedWithNothing) {
    engines_long();
    engine->_new_client(settings.api_key, settings.api_secret).cancel_open_orders("BTCUSDC", true);
    exchange.set_credentials("key-b", "secret-b");
    settings.api_key = "key-b";
    settings.api_secret = "secret-b";
    exchange.set_price(45'000.0);
    exchange.set_asset("BTC", {.free = 0.002});
    exchange.set_asset("USDC", {.free = 10.0, .borrowed = 50.0});
    clear_logs();
    exchange.clear_requests();
    monitor_pass();

    expect_no_residue_and_no_close();
    EXPECT_DOUBLE_EQ(owed("USDC"), 50.0);
    // 45000 less 0.8 %.
    EXPECT_THAT(stop_loss_prices(), ElementsAre("44640.00000000")) << ::testing::PrintToString(logs());
    EXPECT_THAT(book(), Contains("SELL STOP_LOSS_LIMIT 0.00199000"));
}

// The margin mode is switched to cross while the isolated long stands. The cross account owes nothing but holds
// 0.01 BTC behind the user's own stop-loss: nothing closed there, and the user's order, the engine's entry and
// its limits all stay.
TEST_F(AccountMemoryTest, AnotherMarginModesReadingReportsNoCloseAndCancelsNothing) {
    engines_long();
    const BorrowLimits limits = TraderEngineTestAccess::cached(*engine);
    exchange.set_asset("BTC", {.locked = 0.01}, FakeAccount::cross);
    exchange.add_open_order({.side = "SELL",
                             .type = "STOP_LOSS_LIMIT",
                             .quantity = "0.01000000",
                             .price = "45000.00000000",
                             .stop_price = "45000.00000000"},
                            FakeAccount::cross);
    settings.margin_mode = "cross";
    clear_logs();
    exchange.clear_requests();
    monitor_pass();
    monitor_pass();

    expect_no_residue_and_no_close();
    EXPECT_THAT(exchange.open_orders(FakeAccount::cross), SizeIs(1));
    EXPECT_EQ(TraderEngineTestAccess::last_entry(*engine).symbol, "BTCUSDC");
    EXPECT_EQ(TraderEngineTestAccess::cached(*engine).symbol, limits.symbol);
    EXPECT_DOUBLE_EQ(TraderEngineTestAccess::cached(*engine).max_quote, limits.max_quote);
    // Back in the isolated account the engine's long is still protected by its own orders.
    settings.margin_mode = "isolated";
    monitor_pass();
    EXPECT_THAT(book(), ElementsAre("SELL STOP_LOSS_LIMIT 0.02892000", "SELL LIMIT_MAKER 0.02892000"));
}

struct HandLong {
    std::string name;
    double loan; // USDC the user borrowed for 0.004 BTC at 45000
    friend void PrintTo(const HandLong& c, std::ostream* os) { *os << c.name; }
};

class PauseTest : public AccountMemoryTest, public ::testing::WithParamInterface<HandLong> {};

// Stopped, the engine's long is closed by its take-profit; the user then opens a long of 0.004 BTC by hand at
// 45000 and starts again. The first pass judges it as a position opened outside the engine: its loan is no
// residue of the old one (a small loan was repaid before), and its stop-loss is priced from the market now (the
// old entry's 49600 would be refused as already triggered, check after check).
TEST_P(PauseTest, APositionReadAfterAStopIsJudgedAsOpenedOutsideTheEngine) {
    const HandLong& c = GetParam();
    engines_long();
    engine->enable_trading(false);
    exchange.move_market(50'600.0);
    ASSERT_THAT(exchange.fills(), SizeIs(1));
    ASSERT_EQ(owed("USDC"), 0.0);
    exchange.set_price(45'000.0);
    exchange.set_asset("BTC", {.free = held("BTC").free + 0.004});
    exchange.set_asset("USDC", {.free = held("USDC").free - 0.004 * 45'000.0 + c.loan, .borrowed = c.loan});
    engine->enable_trading(true);
    clear_logs();
    exchange.clear_requests();
    monitor_pass();
    monitor_pass();

    expect_no_residue_and_no_close();
    EXPECT_DOUBLE_EQ(owed("USDC"), c.loan);
    EXPECT_THAT(stop_loss_prices(), ElementsAre("44640.00000000")) << ::testing::PrintToString(logs());
    // The stop-loss rests (the take-profit beside it finds the base locked, as separate orders do).
    EXPECT_THAT(lines_starting("❌ SL FAIL"), IsEmpty());
    EXPECT_THAT(book(), Contains("SELL STOP_LOSS_LIMIT 0.00399000"));
}

INSTANTIATE_TEST_SUITE_P(Monitor, PauseTest,
                         ::testing::Values(HandLong{"ASmallLoanIsNoResidue", 50.0},
                                           HandLong{"ALargerLoanIsProtectedFromTheMarket", 150.0}),
                         [](const ::testing::TestParamInfo<HandLong>& info) { return info.param.name; });

// A position gone while trading was stopped is still reported closed once trading starts again, and the orders
// left on the pair are cancelled.
TEST_F(AccountMemoryTest, ACloseWhileStoppedIsStillReported) {
    engines_long();
    engine->enable_trading(false);
    exchange.move_market(50'600.0);
    ASSERT_EQ(owed("USDC"), 0.0);
    exchange.add_open_order(
        {.side = "SELL", .type = "LIMIT", .quantity = "0.00001000", .price = "60000.00000000", .stop_price = ""});
    engine->enable_trading(true);
    clear_logs();
    monitor_pass();

    EXPECT_THAT(lines_starting("✅ POS CHIUSA"), ElementsAre("✅ POS CHIUSA (DEBT=0) — era LONG (SL/TP o manuale)"));
    EXPECT_THAT(book(), IsEmpty());
    EXPECT_EQ(engine->get_ui_state().last_action, "CLOSE (BG)");
}

struct Interruption {
    std::string name;
    bool stopped; // the user stopped and started trading; otherwise the signal site was offline for a while
    bool repaid;
    friend void PrintTo(const Interruption& c, std::ostream* os) { *os << c.name; }
};

class InterruptionTest : public AccountMemoryTest, public ::testing::WithParamInterface<Interruption> {};

// A long owing 100 USDC is watched; while the monitor idles, what is owed drops to 4. After an outage of the
// signal site that is the residue of the position the monitor saw, and it is repaid; after a stop, the user may
// have traded by hand, so the 4 are the user's.
TEST_P(InterruptionTest, OnlyAStopEndsTheMemoryOfTheDebt) {
    const Interruption& c = GetParam();
    settings.sl_pct = 0.0;
    settings.tp_pct = 0.0;
    exchange.set_asset("BTC", {.free = 0.01});
    exchange.set_asset("USDC", {.free = 2'000.0, .borrowed = 100.0});
    monitor_pass();
    if (c.stopped)
        engine->enable_trading(false);
    else
        site_connected = false;
    monitor_pass();
    exchange.set_asset("USDC", {.free = 2'000.0, .borrowed = 4.0});
    if (c.stopped)
        engine->enable_trading(true);
    else
        site_connected = true;
    clear_logs();
    monitor_pass();

    if (c.repaid) {
        EXPECT_THAT(
            lines_starting("⚠️ Debito residuo rilevato"),
            ElementsAre("⚠️ Debito residuo rilevato — prima≈100.00000000 ora≈4.00000000 | provo REPAY"));
        EXPECT_EQ(owed("USDC"), 0.0);
    } else {
        expect_no_residue_and_no_close();
        EXPECT_DOUBLE_EQ(owed("USDC"), 4.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Monitor, InterruptionTest,
                         ::testing::Values(Interruption{"SiteOffline", false, true},
                                           Interruption{"StoppedAndStarted", true, false}),
                         [](const ::testing::TestParamInfo<Interruption>& info) { return info.param.name; });

} // namespace
