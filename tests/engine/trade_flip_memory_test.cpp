// A flip hands the monitor a new position: it keeps its loan when the limits cannot be read again, its protection
// when the monitor's last reading still shows the position before, and a protective order whose answer was lost
// is looked for on the book before a second one is sent beside it.
#include "common/number_text.hpp"
#include "scenario_fixture.hpp"

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <vector>

using namespace pellomar;
using namespace pellomar::testing::routes;
using pellomar::testing::FakeMarginExchange;
using pellomar::testing::FakeResponse;
using pellomar::testing::kServerError;
using pellomar::testing::RecordedRequest;
using pellomar::testing::ScenarioTest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

namespace {

const FakeResponse kLostAnswer =
    FakeMarginExchange::error(-1001, "Internal error; unable to process your request. Please try again.", 503);

class FlipMemoryTest : public ScenarioTest {
protected:
    // A short opened by a signal from 1000 USDC, protected by its OCO and watched by the monitor, with the
    // five-minute refresh read beside it (what is left to borrow beside the short).
    void protected_short_through_a_refresh() {
        exchange.set_asset("USDC", {.free = 1'000.0});
        engine->_execute_trade("BTCUSDC", "sell");
        ASSERT_THAT(book(), ElementsAre("BUY STOP_LOSS_LIMIT 0.09065000", "BUY LIMIT_MAKER 0.09065000"))
            << ::testing::PrintToString(logs());
        monitor_pass();
        engine->_prefetch_maxborrowable_and_sync("BTCUSDC");
        ASSERT_FALSE(TraderEngineTestAccess::cached(*engine).read_flat);
        ASSERT_GT(TraderEngineTestAccess::cached(*engine).max_quote, 0.0);
        clear_logs();
        exchange.clear_requests();
    }
};

// The limits read after the short's close fail: the long is sized from the limits cached for this account
// beside the short. It borrows, so the monitor sees it by its debt, and its OCO stands through the passes.
TEST_F(FlipMemoryTest, AFailedReadOfTheLimitsAfterACloseSizesTheOpenFromThisAccountsCache) {
    protected_short_through_a_refresh();
    const BorrowLimits cached = TraderEngineTestAccess::cached(*engine);
    exchange.script("GET", kLimit, kServerError, 2);
    engine->_execute_trade("BTCUSDC", "buy");

    EXPECT_THAT(logs(), Contains(StartsWith("⚠️ maxBorrowable on-demand FAIL — HTTP 500")));
    EXPECT_THAT(logs(), Contains("📦 maxBorrowable: uso i limiti già letti per questo conto — BTC:" +
                                 fixed(cached.max_base, 6) + "  USDC:" + fixed(cached.max_quote, 2)));
    // The long borrowed what the cache allowed beside the USDC the close left.
    ASSERT_GT(owed("USDC"), 0.0) << ::testing::PrintToString(logs());
    EXPECT_LE(owed("USDC"), cached.max_quote + 1e-6);
    EXPECT_THAT(book(), ElementsAre(StartsWith("SELL STOP_LOSS_LIMIT"), StartsWith("SELL LIMIT_MAKER")));

    clear_logs();
    monitor_pass();
    monitor_pass();
    EXPECT_THAT(logs(), Not(Contains(StartsWith("✅ POS CHIUSA"))));
    EXPECT_THAT(book(), ElementsAre(StartsWith("SELL STOP_LOSS_LIMIT"), StartsWith("SELL LIMIT_MAKER")));
}

// Limits of another account never size a position, even when this account's cannot be read.
TEST_F(FlipMemoryTest, AFailedReadNeverFallsBackToAnotherAccountsLimits) {
    protected_short_through_a_refresh();
    TraderEngineTestAccess::cached(*engine).account = "another-key";
    exchange.script("GET", kLimit, kServerError, 2);
    engine->_execute_trade("BTCUSDC", "buy");

    EXPECT_THAT(logs(), Not(Contains(StartsWith("📦 maxBorrowable: uso i limiti"))));
    EXPECT_EQ(owed("USDC"), 0.0) << ::testing::PrintToString(logs());
}

struct LoanlessLong {
    std::string name;
    bool quote_lent;    // the exchange still lends USDC to this account
    bool limits_cached; // limits of this account are cached when the read fails
    bool limits_readable;
    bool stopped_out; // the short's stop-loss fills right after the trade's first reading: nothing to close
    friend void PrintTo(const LoanlessLong& c, std::ostream* os) { *os << c.name; }
};

class LoanlessLongTest : public FlipMemoryTest, public ::testing::WithParamInterface<LoanlessLong> {};

// The flip ends in a long that owes nothing (nothing is lent, or nothing can be read), so by its debt it reads
// flat. The monitor's last reading showed the short: the trade's own close is no background close, nor is the
// stop-loss fill the trade itself found and reported, and the OCO the trade placed for the long stays on the book.
TEST_P(LoanlessLongTest, KeepsTheProtectionTheTradePlaced) {
    const LoanlessLong& c = GetParam();
    protected_short_through_a_refresh();
    if (!c.quote_lent) exchange.set_max_borrowable("USDC", 0.0);
    if (!c.limits_cached) TraderEngineTestAccess::cached(*engine) = BorrowLimits{};
    if (!c.limits_readable) exchange.script("GET", kLimit, kServerError, 2);
    if (c.stopped_out)
        exchange.after_answering("GET", kAccount, [this] {
            exchange.move_market(50'400.0);
            exchange.set_price(50'000.0);
        });
    engine->_execute_trade("BTCUSDC", "buy");
    ASSERT_EQ(owed("USDC"), 0.0) << ::testing::PrintToString(logs());
    ASSERT_EQ(owed("BTC"), 0.0);
    ASSERT_GT(held("BTC").free + held("BTC").locked, 0.018) << ::testing::PrintToString(logs());
    const std::vector<std::string> protection = book();
    ASSERT_THAT(protection, ElementsAre(StartsWith("SELL STOP_LOSS_LIMIT"), StartsWith("SELL LIMIT_MAKER")));

    clear_logs();
    monitor_pass();
    monitor_pass();
    EXPECT_THAT(logs(), Not(Contains(StartsWith("✅ POS CHIUSA"))));
    EXPECT_EQ(book(), protection);
}

INSTANTIATE_TEST_SUITE_P(Flip, LoanlessLongTest,
                         ::testing::Values(LoanlessLong{"NoQuoteLeftToLend", false, true, true, false},
                                           LoanlessLong{"LimitsUnreadableWithNothingCached", true, false, false, false},
                                           LoanlessLong{"ShortStoppedOutBeforeTheClose", false, true, true, true}),
                         [](const ::testing::TestParamInfo<LoanlessLong>& info) { return info.param.name; });

// The close went through but the read after it failed: the trade stops, and the monitor, which last saw the
// short, finds the account flat. That was the engine's own close, not a stop-loss, a take-profit or the user's.
TEST_F(FlipMemoryTest, TheEnginesOwnCloseIsNoBackgroundClose) {
    protected_short_through_a_refresh();
    exchange.after_answering(
        "POST", kOrder, [this] { exchange.script("GET", kAccount, kServerError, 1); }, 1,
        [](const RecordedRequest& r) { return r.param("type") == "MARKET"; });
    engine->_execute_trade("BTCUSDC", "buy");
    ASSERT_THAT(logs(), Contains(StartsWith("✅ CLOSE SHORT OK")));
    ASSERT_THAT(logs(), Contains(StartsWith("❌ Recheck fail: HTTP 500")));
    ASSERT_EQ(owed("BTC"), 0.0);

    clear_logs();
    monitor_pass();
    EXPECT_THAT(logs(), Not(Contains(StartsWith("✅ POS CHIUSA"))));
    EXPECT_NE(engine->get_ui_state().last_action, "CLOSE (BG)");
}

struct LostOco {
    std::string name;
    bool placed;        // the exchange carried the OCO out before its answer was lost
    bool listing_fails; // the book cannot be listed after the lost answer
    std::vector<std::string> posts;
    std::string line; // what the trade says after the failure line
    friend void PrintTo(const LostOco& c, std::ostream* os) { *os << c.name; }
};

class LostOcoTest : public FlipMemoryTest, public ::testing::WithParamInterface<LostOco> {};

// A short on an account whose quote could pay two separate buy orders beside its OCO. When the OCO's answer is
// lost (503, -1001) the book tells whether it stands: only what is missing is sent, so the position is never
// protected twice. A book that cannot be listed sends nothing; the monitor's next check places what is missing.
TEST_P(LostOcoTest, OnlyWhatTheBookLacksIsPlaced) {
    const LostOco& c = GetParam();
    exchange.set_asset("USDC", {.free = 5'000.0});
    if (c.placed)
        exchange.answer_after_applying("POST", kOco, kLostAnswer);
    else
        exchange.script("POST", kOco, kLostAnswer, 1);
    if (c.listing_fails) exchange.script("GET", kOpenOrders, kServerError, 1);
    engine->_execute_trade("BTCUSDC", "sell");

    EXPECT_EQ(protective_posts(), c.posts) << ::testing::PrintToString(logs());
    EXPECT_THAT(logs(), Contains(StartsWith(c.line)));
    // One stop-loss and one take-profit for the loan, whichever way they got there.
    monitor_pass();
    monitor_pass();
    EXPECT_THAT(book(), UnorderedElementsAre(StartsWith("BUY STOP_LOSS_LIMIT 0.09065"),
                                             ::testing::AnyOf(StartsWith("BUY LIMIT_MAKER 0.09065"),
                                                              StartsWith("BUY TAKE_PROFIT_LIMIT 0.09065"))));
    exchange.move_market(50'400.0);
    EXPECT_THAT(exchange.fills(), SizeIs(1));
    EXPECT_EQ(owed("BTC"), 0.0);
    EXPECT_LT(held("BTC").free, 0.0001) << "the stop-loss bought back the loan once";
}

INSTANTIATE_TEST_SUITE_P(
    Trade, LostOcoTest,
    ::testing::Values(
        LostOco{"PlacedAnswerLost",
                true,
                false,
                {"BUY OCO"},
                "🛡️🎯 OCO SL/TP sul book nonostante la risposta persa"},
        LostOco{"NotPlaced", false, false, {"BUY STOP_LOSS_LIMIT", "BUY TAKE_PROFIT_LIMIT", "BUY OCO"}, "🎯 TP: "},
        LostOco{"PlacedBookUnknown",
                true,
                true,
                {"BUY OCO"},
                "⚠️ Ordini aperti non letti, SL/TP separati non inviati"}),
    [](const ::testing::TestParamInfo<LostOco>& info) { return info.param.name; });

// Stop-losses are judged together, and take-profits together: beside the short's OCO, a second stop-loss and a
// second take-profit of the same size would each fit the loan alone, but two of a kind would buy it back twice.
TEST_F(FlipMemoryTest, TwoOrdersOfOneKindThatTogetherExceedThePositionLoseTheStandAloneOne) {
    exchange.set_asset("USDC", {.free = 5'000.0});
    engine->_execute_trade("BTCUSDC", "sell");
    ASSERT_THAT(book(), ElementsAre("BUY STOP_LOSS_LIMIT 0.09065000", "BUY LIMIT_MAKER 0.09065000"));
    exchange.add_open_order({.side = "BUY",
                             .type = "STOP_LOSS_LIMIT",
                             .quantity = "0.09065000",
                             .price = "50400.00000000",
                             .stop_price = "50400.00000000"});
    exchange.add_open_order({.side = "BUY",
                             .type = "TAKE_PROFIT_LIMIT",
                             .quantity = "0.09065000",
                             .price = "49400.00000000",
                             .stop_price = "49400.00000000"});
    clear_logs();
    monitor_pass();

    EXPECT_THAT(book(), ElementsAre("BUY STOP_LOSS_LIMIT 0.09065000", "BUY LIMIT_MAKER 0.09065000"));
    EXPECT_THAT(lines_starting("⚠️ Ordine BUY"),
                UnorderedElementsAre(HasSubstr("STOP_LOSS_LIMIT 1004 (0.09065000 BTC) oltre la posizione (0.09065000 "
                                               "BTC) insieme agli altri SL (0.09065000 BTC): cancellato."),
                                     HasSubstr("TAKE_PROFIT_LIMIT 1005 (0.09065000 BTC) oltre la posizione (0.09065000 "
                                               "BTC) insieme agli altri TP (0.09065000 BTC): cancellato.")));
    EXPECT_THAT(protective_posts(), ElementsAre("BUY OCO"));
}

} // namespace
