// What a trade sizes from: a position is judged by what its close would trade (a long by the base it holds,
// a short by its loan's buy-back), the close by the account as read after the cancel, and the new position
// by borrowing limits of this very account read while it was flat.
#include "common/number_text.hpp"
#include "scenario_fixture.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

using namespace pellomar;
using namespace pellomar::testing::routes;
using pellomar::testing::FakeAsset;
using pellomar::testing::RecordedRequest;
using pellomar::testing::ScenarioTest;
using ::testing::Contains;
using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

namespace {

class PositionSizingTest : public ScenarioTest {
protected:
    // Position of the first log line that starts with `prefix`; the log's size when there is none.
    std::size_t line_index(const std::string& prefix) const {
        const std::vector<std::string> all = logs();
        const auto it =
            std::find_if(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); });
        return static_cast<std::size_t>(it - all.begin());
    }

    const BorrowLimits& cached() const { return TraderEngineTestAccess::cached(*engine); }
};

// A long that borrowed a few USDC beside a purchase paid mostly with its own: the loan is below the smallest
// order, the holding is not. A buy leaves it and its protection alone; a sell closes it by selling what it
// holds (the sale repays the loan) and opens the short.
TEST_F(PositionSizingTest, ALongWithASmallLoanIsALongForBothSignals) {
    settings.leverage = 0.0;
    exchange.set_max_borrowable("USDC", 9.0);
    exchange.set_max_borrowable("BTC", 0.0002);
    exchange.set_asset("USDC", {.free = 1'000.0});
    engine->_execute_trade("BTCUSDC", "buy");
    ASSERT_THAT(market_orders(), ElementsAre("BUY 0.02007000")) << ::testing::PrintToString(logs());
    ASSERT_THAT(owed("USDC"), DoubleNear(3.5, 1e-9));
    const std::vector<std::string> oco = book();
    ASSERT_THAT(oco, ElementsAre(StartsWith("SELL STOP_LOSS_LIMIT "), StartsWith("SELL LIMIT_MAKER ")));

    exchange.clear_requests();
    clear_logs();
    engine->_execute_trade("BTCUSDC", "buy");
    EXPECT_THAT(logs(), Contains("✅ BUY ignorato: già LONG (debito quote presente)."));
    EXPECT_THAT(lines_starting("⚠️ Dust"), IsEmpty());
    EXPECT_THAT(exchange.requests_to(kOpenOrders), IsEmpty());
    EXPECT_THAT(book(), oco);

    exchange.clear_requests();
    clear_logs();
    engine->_execute_trade("BTCUSDC", "sell");
    EXPECT_THAT(lines_starting("❌"), IsEmpty()) << ::testing::PrintToString(logs());
    EXPECT_THAT(logs(), Contains("🔁 Closing LONG..."));
    EXPECT_THAT(lines_starting("📊 AfterClose Portfolio"), ElementsAre(HasSubstr("pos=FLAT")));
    EXPECT_THAT(logs(), Contains(StartsWith("✅ OPEN OK — side=SELL")));
    // The held base less the fee margin, sold with automatic repay: no repay from the quote is needed.
    ASSERT_THAT(posts_to(kOrder), Not(IsEmpty()));
    EXPECT_EQ(posts_to(kOrder)[0].param("side"), "SELL");
    EXPECT_EQ(posts_to(kOrder)[0].param("quantity"), "0.02002000");
    EXPECT_EQ(posts_to(kOrder)[0].param("sideEffectType"), "AUTO_REPAY");
    EXPECT_THAT(posts_to(kRepay), IsEmpty());
    EXPECT_EQ(owed("USDC"), 0.0);
    EXPECT_GT(owed("BTC"), 0.0);
}

struct HeldPosition {
    std::string name;
    FakeAsset btc;
    FakeAsset usdc;
    std::string signal; // the position's own direction
    bool dust;
    std::string line; // the skip as written, or how the dust line begins
    friend void PrintTo(const HeldPosition& c, std::ostream* os) { *os << c.name; }
};

class DustJudgementTest : public PositionSizingTest, public ::testing::WithParamInterface<HeldPosition> {};

// The smallest order at 50000 is 0.0001 BTC (5 USDC). A signal in the position's own direction skips a
// position whose close would trade at least that; a smaller one is dust, cleared before the signal trades.
TEST_P(DustJudgementTest, APositionIsDustOnlyWhenItsCloseTradesLessThanTheSmallestOrder) {
    const HeldPosition& c = GetParam();
    exchange.set_asset("BTC", c.btc);
    exchange.set_asset("USDC", c.usdc);
    engine->_execute_trade("BTCUSDC", c.signal);

    const std::string side = to_upper_ascii(c.signal);
    if (c.dust) {
        EXPECT_THAT(logs(), Contains(StartsWith(c.line)));
        EXPECT_THAT(lines_starting("✅ " + side + " ignorato"), IsEmpty());
        EXPECT_THAT(logs(), Contains(StartsWith("✅ OPEN OK — side=" + side))) << ::testing::PrintToString(logs());
    } else {
        EXPECT_THAT(logs(), Contains(c.line));
        EXPECT_THAT(lines_starting("⚠️ Dust"), IsEmpty());
        EXPECT_THAT(exchange.requests_to(kOpenOrders), IsEmpty());
        EXPECT_THAT(posts_to(kOrder), IsEmpty());
        EXPECT_THAT(posts_to(kRepay), IsEmpty());
    }
}

const std::string kAlreadyLong = "✅ BUY ignorato: già LONG (debito quote presente).";
const std::string kAlreadyShort = "✅ SELL ignorato: già SHORT (debito base presente).";

INSTANTIATE_TEST_SUITE_P(
    Positions, DustJudgementTest,
    ::testing::Values(
        HeldPosition{"SmallLoanBesideAFullHolding", {.free = 0.02}, {.borrowed = 3.0}, "buy", false, kAlreadyLong},
        // Held apart by its own protective orders, the base still closes the long.
        HeldPosition{
            "SmallLoanBesideAHoldingAllLocked", {.locked = 0.02}, {.borrowed = 3.0}, "buy", false, kAlreadyLong},
        HeldPosition{"SmallLoanBesideAHoldingBelowTheMinimum",
                     {.free = 0.00005},
                     {.free = 1'000.0, .borrowed = 3.0},
                     "buy",
                     true,
                     "⚠️ Dust LONG: BTC 0.00005000"},
        // However large the loan, a holding below the smallest order cannot be sold.
        HeldPosition{"LargeLoanBesideAHoldingBelowTheMinimum",
                     {.free = 0.00005},
                     {.free = 1'000.0, .borrowed = 400.0},
                     "buy",
                     true,
                     "⚠️ Dust LONG: BTC 0.00005000"},
        // 0.0001 is held, but the close sells 0.999 of it, on the step: 0.00009.
        HeldPosition{"HoldingWhoseCloseFallsBelowTheMinimum",
                     {.free = 0.0001},
                     {.free = 1'000.0, .borrowed = 3.0},
                     "buy",
                     true,
                     "⚠️ Dust LONG: BTC 0.00010000"},
        // 0.00010011 x 0.999 on the step is 0.0001: exactly the smallest order.
        HeldPosition{
            "HoldingWhoseCloseIsTheMinimum", {.free = 0.00010011}, {.borrowed = 3.0}, "buy", false, kAlreadyLong},
        HeldPosition{"ShortAboveTheMinimum", {.borrowed = 0.0002}, {.free = 1'000.0}, "sell", false, kAlreadyShort},
        // 0.00008992 / 0.999 rounds up to 0.0001: exactly the smallest order.
        HeldPosition{
            "ShortWhoseBuyBackIsTheMinimum", {.borrowed = 0.00008992}, {.free = 1'000.0}, "sell", false, kAlreadyShort},
        // 0.00008991 / 0.999 is 0.00009: one step below it.
        HeldPosition{"ShortWhoseBuyBackIsJustBelowTheMinimum",
                     {.borrowed = 0.00008991},
                     {.free = 1'000.0},
                     "sell",
                     true,
                     "⚠️ Dust SHORT: debito BTC 0.00008991"},
        HeldPosition{"ShortFarBelowTheMinimum",
                     {.borrowed = 0.00005},
                     {.free = 1'000.0},
                     "sell",
                     true,
                     "⚠️ Dust SHORT: debito BTC 0.00005000"}),
    [](const ::testing::TestParamInfo<HeldPosition>& info) { return info.param.name; });

struct Flip {
    std::string name;
    bool refreshed_beside_the_long; // the 5-minute refresh ran while the long stood
    friend void PrintTo(const Flip& c, std::ostream* os) { *os << c.name; }
};

class FlipTest : public PositionSizingTest, public ::testing::WithParamInterface<Flip> {};

// A long borrowed most of what the account may; a refresh beside it reads only what is left to borrow. The
// sell that flips it reads the limits again once the close has left the account flat, whatever is cached, and
// the short opens at the size the flat account allows.
TEST_P(FlipTest, TheShortOpensAtTheSizeTheFlatAccountAllows) {
    settings.leverage = 9.0;
    exchange.set_max_borrowable("USDC", 9'000.0);
    exchange.set_max_borrowable("BTC", 0.18);
    exchange.set_asset("USDC", {.free = 1'000.0});
    engine->_execute_trade("BTCUSDC", "buy");
    ASSERT_THAT(market_orders(), ElementsAre("BUY 0.18288000")) << ::testing::PrintToString(logs());
    ASSERT_THAT(owed("USDC"), DoubleNear(8'144.0, 1e-6));

    if (GetParam().refreshed_beside_the_long) {
        engine->_prefetch_maxborrowable_and_sync("BTCUSDC");
        // What is left beside the loan: 9000 x (1 - 8144 / 9000) less 9 %.
        EXPECT_NEAR(cached().max_quote, 778.96, 1e-6);
        EXPECT_NEAR(cached().max_base, 0.0155792, 1e-7);
        EXPECT_FALSE(cached().read_flat);
    }

    exchange.clear_requests();
    clear_logs();
    engine->_execute_trade("BTCUSDC", "sell");
    EXPECT_THAT(lines_starting("❌"), IsEmpty()) << ::testing::PrintToString(logs());
    // The long's 0.18269712 BTC less the fee margin is sold; 0.00018712 stays. The short: (0.00018712 +
    // 0.18 x 0.91) x 0.995 = 0.16316618, on the step.
    EXPECT_THAT(market_orders(), ElementsAre("SELL 0.18251000", "SELL 0.16316000"));
    EXPECT_THAT(logs(), Contains(StartsWith("✅ OPEN OK — side=SELL")));
    // Read after the close, from the flat account.
    EXPECT_THAT(lines_starting("📦 maxBorrowable on-demand"),
                ElementsAre("📦 maxBorrowable on-demand (safety -9.00%) — BTC:0.163800  USDC:8190.00"));
    EXPECT_LT(line_index("📊 AfterClose Portfolio"), line_index("📦 maxBorrowable on-demand"));
    EXPECT_LT(line_index("📦 maxBorrowable on-demand"), line_index("🔴 OPEN SELL"));
    EXPECT_TRUE(cached().read_flat);
    EXPECT_NEAR(cached().max_base, 0.1638, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Limits, FlipTest,
                         ::testing::Values(Flip{"RefreshedBesideTheLong", true}, Flip{"ReadByTheOpeningBuy", false}),
                         [](const ::testing::TestParamInfo<Flip>& info) { return info.param.name; });

struct AccountSwitch {
    std::string name;
    std::string mode_before; // margin mode the limits were read in
    std::string mode_after;  // margin mode of the trade
    std::string key_after;   // API key of the trade
    friend void PrintTo(const AccountSwitch& c, std::ostream* os) { *os << c.name; }
};

class AccountSwitchTest : public PositionSizingTest, public ::testing::WithParamInterface<AccountSwitch> {};

// Limits read flat for one account lend 9000 USDC; the account the trade works on lends 2000. A buy from flat
// reads that account's limits and opens what they allow, instead of what the other one would lend (which the
// exchange refuses).
TEST_P(AccountSwitchTest, LimitsOfAnotherAccountAreReadAgain) {
    const AccountSwitch& c = GetParam();
    settings.leverage = 9.0;
    settings.margin_mode = c.mode_before;
    exchange.set_max_borrowable("USDC", 9'000.0, account());
    engine->_prefetch_maxborrowable_and_sync("BTCUSDC");
    ASSERT_TRUE(cached().read_flat);
    ASSERT_NEAR(cached().max_quote, 8'190.0, 1e-6);

    settings.margin_mode = c.mode_after;
    settings.api_key = c.key_after;
    exchange.set_credentials(c.key_after, "test-secret");
    exchange.set_max_borrowable("USDC", 2'000.0, account());
    exchange.set_asset("USDC", {.free = 1'000.0}, account());
    exchange.clear_requests();
    engine->_execute_trade("BTCUSDC", "buy");

    EXPECT_THAT(lines_starting("❌"), IsEmpty()) << ::testing::PrintToString(logs());
    EXPECT_THAT(lines_starting("📦 maxBorrowable on-demand"), ElementsAre(::testing::EndsWith("USDC:1820.00")));
    // (1000 + 2000 x 0.91) x 0.995 / 50000 = 0.056118, on the step.
    EXPECT_THAT(market_orders(), ElementsAre("BUY 0.05611000"));
    EXPECT_THAT(logs(), Contains(StartsWith("✅ OPEN OK — side=BUY")));
    EXPECT_EQ(cached().is_isolated, c.mode_after == "isolated");
    EXPECT_EQ(cached().account, c.key_after);
}

INSTANTIATE_TEST_SUITE_P(Accounts, AccountSwitchTest,
                         ::testing::Values(AccountSwitch{"IsolatedToCross", "isolated", "cross", "test-key"},
                                           AccountSwitch{"CrossToIsolated", "cross", "isolated", "test-key"},
                                           AccountSwitch{"AnotherApiKey", "isolated", "isolated", "other-key"}),
                         [](const ::testing::TestParamInfo<AccountSwitch>& info) { return info.param.name; });

enum class Step { prefetch, buy, monitor, take_profit };

struct LimitsHistory {
    std::string name;
    std::vector<Step> steps; // what happened before the buy from flat
    bool read_again;
    friend void PrintTo(const LimitsHistory& c, std::ostream* os) { *os << c.name; }
};

class CachedLimitsTest : public PositionSizingTest, public ::testing::WithParamInterface<LimitsHistory> {};

// A buy from flat sizes from cached limits only when they were read while this account was flat and no close
// of a position has been seen since; otherwise it reads them.
TEST_P(CachedLimitsTest, ATradeFromFlatReadsTheLimitsUnlessTheyWereReadFlat) {
    const LimitsHistory& c = GetParam();
    exchange.set_asset("USDC", {.free = 1'000.0});
    for (const Step step : c.steps) {
        switch (step) {
        case Step::prefetch:
            engine->_prefetch_maxborrowable_and_sync("BTCUSDC");
            break;
        case Step::buy:
            engine->_execute_trade("BTCUSDC", "buy");
            ASSERT_THAT(lines_starting("🛡️🎯 OCO SL/TP"), SizeIs(1)) << ::testing::PrintToString(logs());
            break;
        case Step::monitor:
            monitor_pass();
            break;
        case Step::take_profit:
            exchange.move_market(50'600.0);
            ASSERT_THAT(exchange.fills(), SizeIs(1));
            ASSERT_EQ(owed("USDC"), 0.0);
            break;
        }
    }

    exchange.clear_requests();
    clear_logs();
    engine->_execute_trade("BTCUSDC", "buy");
    EXPECT_THAT(lines_starting("❌"), IsEmpty()) << ::testing::PrintToString(logs());
    EXPECT_THAT(logs(), Contains(StartsWith("✅ OPEN OK — side=BUY")));
    if (c.read_again) {
        EXPECT_THAT(exchange.requests_to(kLimit), SizeIs(2));
        EXPECT_THAT(lines_starting("📦 maxBorrowable on-demand"), SizeIs(1));
    } else {
        EXPECT_THAT(exchange.requests_to(kLimit), IsEmpty());
        EXPECT_THAT(lines_starting("📦"), IsEmpty());
    }
    EXPECT_TRUE(cached().read_flat);
    EXPECT_NEAR(cached().max_quote, 455.0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Histories, CachedLimitsTest,
    ::testing::Values(LimitsHistory{"NeverRead", {}, true},
                      LimitsHistory{"PrefetchedWhileFlat", {Step::prefetch}, false},
                      // The first buy read them flat; its long ended unseen by the monitor.
                      LimitsHistory{"ReadByATradeFromFlat", {Step::buy, Step::take_profit}, false},
                      LimitsHistory{"PrefetchedBesideALong", {Step::buy, Step::prefetch, Step::take_profit}, true},
                      LimitsHistory{"CloseSeenByTheMonitor",
                                    {Step::prefetch, Step::buy, Step::monitor, Step::take_profit, Step::monitor},
                                    true}),
    [](const ::testing::TestParamInfo<LimitsHistory>& info) { return info.param.name; });

struct ChangedByHand {
    std::string name;
    FakeAsset btc;
    FakeAsset usdc;
    FakeAsset btc_after; // the account once the trade has read it the first time
    FakeAsset usdc_after;
    std::string signal;
    std::string route;
    std::string param; // of the close's first request to `route`
    std::string sent;
    friend void PrintTo(const ChangedByHand& c, std::ostream* os) { *os << c.name; }
};

class ChangedByHandTest : public PositionSizingTest, public ::testing::WithParamInterface<ChangedByHand> {};

// The user trades by hand between the trade's first reading and its cancel: the close trades what the account
// holds or owes then, and the new position opens.
TEST_P(ChangedByHandTest, TheCloseIsSizedFromTheAccountReadAfterTheCancel) {
    const ChangedByHand& c = GetParam();
    exchange.set_asset("BTC", c.btc);
    exchange.set_asset("USDC", c.usdc);
    exchange.after_answering("GET", kAccount, [this, &c] {
        exchange.set_asset("BTC", c.btc_after);
        exchange.set_asset("USDC", c.usdc_after);
    });
    engine->_execute_trade("BTCUSDC", c.signal);

    const std::vector<RecordedRequest> sent = posts_to(c.route);
    ASSERT_THAT(sent, Not(IsEmpty())) << ::testing::PrintToString(logs());
    EXPECT_EQ(sent[0].param(c.param), c.sent);
    EXPECT_THAT(lines_starting("❌"), IsEmpty()) << ::testing::PrintToString(logs());
    EXPECT_THAT(logs(), Contains(StartsWith("✅ OPEN OK — side=" + to_upper_ascii(c.signal))));
}

INSTANTIATE_TEST_SUITE_P(
    Closes, ChangedByHandTest,
    ::testing::Values(
        // Half the loan bought back and repaid by hand: 0.01 / 0.999 on the step, not 0.02's 0.02003.
        ChangedByHand{"ShortHalfRepaid",
                      {.borrowed = 0.02},
                      {.free = 2'000.0},
                      {.borrowed = 0.01},
                      {.free = 2'000.0},
                      "buy",
                      kOrder,
                      "quantity",
                      "0.01002000"},
        // Half the base sold by hand and the loan repaid but 1 USDC: 0.02 x 0.999, not 0.04's 0.03996.
        ChangedByHand{"LongHalfSold",
                      {.free = 0.04},
                      {.borrowed = 1'000.0},
                      {.free = 0.02},
                      {.borrowed = 1.0},
                      "sell",
                      kOrder,
                      "quantity",
                      "0.01998000"},
        // A dust long's loan partly repaid by hand: the rest is repaid, not the 3 first read.
        ChangedByHand{"DustLongPartlyRepaid",
                      {},
                      {.free = 1'000.0, .borrowed = 3.0},
                      {},
                      {.free = 998.0, .borrowed = 1.0},
                      "buy",
                      kRepay,
                      "amount",
                      "1.00000000"}),
    [](const ::testing::TestParamInfo<ChangedByHand>& info) { return info.param.name; });

struct ClosedByItsOwnOrder {
    std::string name;
    std::string opened_by;
    double exit_price;
    std::string nothing_to_close;
    friend void PrintTo(const ClosedByItsOwnOrder& c, std::ostream* os) { *os << c.name; }
};

class ClosedBeforeTheCancelTest : public PositionSizingTest,
                                  public ::testing::WithParamInterface<ClosedByItsOwnOrder> {};

// The position's own protective order fills right after the trade's first reading: the trade says there is
// nothing left to close, then opens.
TEST_P(ClosedBeforeTheCancelTest, TheTradeSaysThereIsNothingToCloseAndOpens) {
    const ClosedByItsOwnOrder& c = GetParam();
    exchange.set_asset("USDC", {.free = 1'000.0});
    engine->_execute_trade("BTCUSDC", c.opened_by);
    ASSERT_THAT(lines_starting("🛡️🎯 OCO SL/TP"), SizeIs(1)) << ::testing::PrintToString(logs());

    exchange.after_answering("GET", kAccount, [this, &c] { exchange.move_market(c.exit_price); });
    clear_logs();
    engine->_execute_trade("BTCUSDC", c.opened_by == "sell" ? "buy" : "sell");
    ASSERT_THAT(exchange.fills(), SizeIs(1));
    EXPECT_THAT(lines_starting("🔁 Closing"), IsEmpty());
    EXPECT_THAT(logs(), Contains(c.nothing_to_close));
    EXPECT_THAT(logs(), Contains(StartsWith("✅ OPEN OK")));
    EXPECT_LT(line_index(c.nothing_to_close), line_index("✅ OPEN OK"));
}

INSTANTIATE_TEST_SUITE_P(
    Trade, ClosedBeforeTheCancelTest,
    ::testing::Values(ClosedByItsOwnOrder{"ShortByItsTakeProfit", "sell", 49'400.0,
                                          "✅ Nulla da chiudere: la posizione SHORT risulta già chiusa (SL/TP o "
                                          "manuale)."},
                      ClosedByItsOwnOrder{"LongByItsStopLoss", "buy", 49'600.0,
                                          "✅ Nulla da chiudere: la posizione LONG risulta già chiusa (SL/TP o "
                                          "manuale)."}),
    [](const ::testing::TestParamInfo<ClosedByItsOwnOrder>& info) { return info.param.name; });

} // namespace
