// What the engine remembers belongs to one position of one account in one armed stretch: the entry of its own open
// guards the position it opened after a stop and a start; a reason said for a position is said again for another
// account's or after a stop, and a cancel that keeps failing is said once however the position's size moves; a
// refused OCO falls back to separate orders without asking the book; the repay of a dust long is the engine's own
// close, not one the monitor reports.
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
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

namespace {

class MemoryProofTest : public ScenarioTest {
protected:
    // Protective orders sent, as "TYPE quantity stopPrice".
    std::vector<std::string> protective_orders_sent() const {
        std::vector<std::string> out;
        for (const RecordedRequest& r : posts_to(kOrder))
            if (r.param("type") != "MARKET")
                out.push_back(r.param("type") + " " + r.param("quantity") + " " + r.param("stopPrice"));
        return out;
    }

    // Cancels sent for the order `id`.
    int cancels_of(const std::string& id) const {
        int n = 0;
        for (const RecordedRequest& r : requests("DELETE", kOrder))
            n += r.param("orderId") == id ? 1 : 0;
        return n;
    }
};

// ---- The entry of the engine's own open -----------------------------------------------------------------------

struct StopsAroundTheOpen {
    std::string name;
    int before; // stops and starts before the buy
    int after;  // stops and starts after it
    std::vector<std::string> placed;
    friend void PrintTo(const StopsAroundTheOpen& c, std::ostream* os) { *os << c.name; }
};

class OwnEntryTest : public MemoryProofTest, public ::testing::WithParamInterface<StopsAroundTheOpen> {};

// A buy opens a long at 50000; its OCO is then cancelled by hand and the market moves to 50300. However often
// trading was stopped before the open, the guard re-places the protection from the open's own entry: the trade and
// the monitor count the stops alike. A stop after the open leaves the position to the market and the base held.
TEST_P(OwnEntryTest, TheGuardPricesFromTheEntryOfTheOpenOfThisArmedStretch) {
    const StopsAroundTheOpen& c = GetParam();
    exchange.set_asset("USDC", {.free = 1'000.0});
    for (int i = 0; i < c.before; ++i)
        stop_and_start();
    engine->_execute_trade("BTCUSDC", "buy");
    ASSERT_THAT(book(), ElementsAre("SELL STOP_LOSS_LIMIT 0.02892000", "SELL LIMIT_MAKER 0.02892000"))
        << ::testing::PrintToString(logs());
    for (int i = 0; i < c.after; ++i)
        stop_and_start();
    engine->_new_client(settings.api_key, settings.api_secret).cancel_open_orders("BTCUSDC", true);
    exchange.set_price(50'300.0);
    exchange.clear_requests();
    clear_logs();
    monitor_pass();

    EXPECT_EQ(protective_orders_sent(), c.placed) << ::testing::PrintToString(logs());
    EXPECT_THAT(book(), Contains(StartsWith("SELL STOP_LOSS_LIMIT")));
}

INSTANTIATE_TEST_SUITE_P(Monitor, OwnEntryTest,
                         ::testing::Values(
                             // 50000 less 0.8 % and plus 1.2 %.
                             StopsAroundTheOpen{"StoppedOnceBeforeTheOpen",
                                                1,
                                                0,
                                                {"STOP_LOSS_LIMIT 0.02892000 49600.00000000",
                                                 "TAKE_PROFIT_LIMIT 0.02892000 50600.00000000"}},
                             StopsAroundTheOpen{"StoppedTwiceBeforeTheOpen",
                                                2,
                                                0,
                                                {"STOP_LOSS_LIMIT 0.02892000 49600.00000000",
                                                 "TAKE_PROFIT_LIMIT 0.02892000 50600.00000000"}},
                             // 50300 less 0.8 % and plus 1.2 %.
                             StopsAroundTheOpen{"StoppedAfterTheOpen",
                                                0,
                                                1,
                                                {"STOP_LOSS_LIMIT 0.02889000 49897.60000000",
                                                 "TAKE_PROFIT_LIMIT 0.02889000 50903.60000000"}}),
                         [](const ::testing::TestParamInfo<StopsAroundTheOpen>& info) { return info.param.name; });

// ---- A refused OCO --------------------------------------------------------------------------------------------

struct RefusedOco {
    std::string name;
    FakeResponse refusal;
    bool listing_fails;
    friend void PrintTo(const RefusedOco& c, std::ostream* os) { *os << c.name; }
};

class RefusedOcoTest : public MemoryProofTest, public ::testing::WithParamInterface<RefusedOco> {};

// The exchange refuses the short's OCO (HTTP 400 with its error code): nothing of it stands, so the stop-loss and the
// take-profit go out as separate orders at once, without listing the book, whether or not it could be listed.
TEST_P(RefusedOcoTest, TheSeparateOrdersGoOutWithoutAskingTheBook) {
    const RefusedOco& c = GetParam();
    exchange.set_asset("USDC", {.free = 5'000.0});
    exchange.script("POST", kOco, c.refusal, 1);
    if (c.listing_fails) exchange.script("GET", kOpenOrders, kServerError);
    engine->_execute_trade("BTCUSDC", "sell");

    EXPECT_THAT(logs(), Contains(StartsWith("❌ OCO SL/TP FAIL: HTTP 400 " + kOco)));
    EXPECT_THAT(requests("GET", kOpenOrders), IsEmpty());
    EXPECT_THAT(logs(), Not(Contains(StartsWith("⚠️ Ordini aperti non letti"))));
    EXPECT_EQ(protective_orders_sent(), (std::vector<std::string>{"STOP_LOSS_LIMIT 0.09065000 50400.00000000",
                                                                  "TAKE_PROFIT_LIMIT 0.09065000 49400.00000000"}))
        << ::testing::PrintToString(logs());
    EXPECT_THAT(book(), ElementsAre("BUY STOP_LOSS_LIMIT 0.09065000", "BUY TAKE_PROFIT_LIMIT 0.09065000"));
}

INSTANTIATE_TEST_SUITE_P(
    Trade, RefusedOcoTest,
    ::testing::Values(RefusedOco{"WhileTheBookCannotBeListed",
                                 FakeMarginExchange::error(-2010, "The relationship of the prices for the orders is "
                                                                  "not correct."),
                                 true},
                      RefusedOco{"WhileTheBookCouldBeListed",
                                 FakeMarginExchange::error(-1013, "Filter failure: PERCENT_PRICE_BY_SIDE"), false}),
    [](const ::testing::TestParamInfo<RefusedOco>& info) { return info.param.name; });

// ---- Reasons said once per position ---------------------------------------------------------------------------

enum class Change { nothing, another_api_key, stop_and_start };

struct ChangeBetweenChecks {
    std::string name;
    Change change;
    int said; // times the size of the position is said over four checks
    friend void PrintTo(const ChangeBetweenChecks& c, std::ostream* os) { *os << c.name; }
};

class TooSmallTest : public MemoryProofTest, public ::testing::WithParamInterface<ChangeBetweenChecks> {};

// A long holding 0.0001 BTC against 100 USDC owed is too small for either protective order, and says so once over
// two checks. The same long read with another API key of the same account, or after a stop and a start, is another
// position to the engine: its size is news once more, and then said no more.
TEST_P(TooSmallTest, TheSizeIsSaidOncePerAccountAndArmedStretch) {
    const ChangeBetweenChecks& c = GetParam();
    const std::string too_small =
        "⚠️ Posizione troppo piccola da proteggere, SL/TP non inviato: valore 4.46400000 < "
        "minNotional 5.00000000";
    exchange.set_asset("BTC", {.free = 0.0001});
    exchange.set_asset("USDC", {.free = 100.0, .borrowed = 100.0});
    monitor_pass();
    monitor_pass();
    ASSERT_THAT(lines_starting("⚠️ Posizione troppo piccola"), ElementsAre(too_small));

    switch (c.change) {
    case Change::nothing:
        break;
    case Change::another_api_key:
        exchange.set_credentials("key-b", "secret-b");
        settings.api_key = "key-b";
        settings.api_secret = "secret-b";
        break;
    case Change::stop_and_start:
        stop_and_start();
        break;
    }
    monitor_pass();
    monitor_pass();

    EXPECT_THAT(lines_starting("⚠️ Posizione troppo piccola"), SizeIs(c.said)) << ::testing::PrintToString(logs());
    EXPECT_THAT(lines_starting("⚠️ Posizione troppo piccola"), Each(too_small));
    EXPECT_THAT(posts_to(kOrder), IsEmpty());
    EXPECT_DOUBLE_EQ(owed("USDC"), 100.0);
}

INSTANTIATE_TEST_SUITE_P(Monitor, TooSmallTest,
                         ::testing::Values(ChangeBetweenChecks{"SamePosition", Change::nothing, 1},
                                           ChangeBetweenChecks{"AnotherApiKey", Change::another_api_key, 2},
                                           ChangeBetweenChecks{"StoppedAndStarted", Change::stop_and_start, 2}),
                         [](const ::testing::TestParamInfo<ChangeBetweenChecks>& info) { return info.param.name; });

struct SizeMove {
    std::string name;
    double hours;          // the clock runs on this long before the second check (interest at each whole hour)
    double owed_after = 0; // BTC owed once part of the loan is repaid by hand before it; 0: nothing repaid
    friend void PrintTo(const SizeMove& c, std::ostream* os) { *os << c.name; }
};

class StuckCancelTest : public MemoryProofTest, public ::testing::WithParamInterface<SizeMove> {};

// A short owing 0.01 BTC beside a stop-loss for 0.05 that the exchange will not cancel. The first check says so and
// places the missing take-profit; before the second the short's size moves. The cancel fails again for the same
// position: it is not said again, although what the line names as the position has changed.
TEST_P(StuckCancelTest, AFailedCancelIsSaidOnceWhileThePositionsSizeMoves) {
    const SizeMove& c = GetParam();
    exchange.set_interest_rate(0.001);
    exchange.set_asset("BTC", {.borrowed = 0.01});
    exchange.set_asset("USDC", {.free = 1'000.0});
    const std::string stuck = std::to_string(exchange.add_open_order({.side = "BUY",
                                                                      .type = "STOP_LOSS_LIMIT",
                                                                      .quantity = "0.05000000",
                                                                      .price = "50400.00000000",
                                                                      .stop_price = "50400.00000000"}));
    exchange.script("DELETE", kOrder, kServerError, -1,
                    [stuck](const RecordedRequest& r) { return r.param("orderId") == stuck; });
    monitor_pass();
    ASSERT_THAT(lines_starting("⚠️ Ordine BUY STOP_LOSS_LIMIT " + stuck),
                ElementsAre(HasSubstr("oltre la posizione (0.01003000 BTC): non cancellato: HTTP 500")));
    ASSERT_THAT(protective_orders_sent(), ElementsAre("TAKE_PROFIT_LIMIT 0.01003000 49400.00000000"));
    const double owed_first = engine->get_ui_state().borrowed_base;

    clock->advance(c.hours * 3600.0);
    if (c.owed_after > 0) exchange.set_asset("BTC", {.borrowed = c.owed_after});
    monitor_pass();

    EXPECT_NE(engine->get_ui_state().borrowed_base, owed_first);
    EXPECT_EQ(cancels_of(stuck), 2);
    EXPECT_THAT(lines_starting("⚠️ Ordine BUY STOP_LOSS_LIMIT " + stuck), SizeIs(1))
        << ::testing::PrintToString(logs());
    EXPECT_THAT(book(), Contains("BUY STOP_LOSS_LIMIT 0.05000000"));
}

INSTANTIATE_TEST_SUITE_P(Monitor, StuckCancelTest,
                         ::testing::Values(SizeMove{"InterestAccrues", 1.0}, SizeMove{"PartRepaidByHand", 0.0, 0.006}),
                         [](const ::testing::TestParamInfo<SizeMove>& info) { return info.param.name; });

// ---- The repay of a dust long ---------------------------------------------------------------------------------

struct DustSignal {
    std::string name;
    std::string signal;
    friend void PrintTo(const DustSignal& c, std::ostream* os) { *os << c.name; }
};

class DustLongRepayTest : public MemoryProofTest, public ::testing::WithParamInterface<DustSignal> {};

// The monitor watches a long of 0.00005 BTC owing 10 USDC: too little base for any sell. A signal repays the quote
// instead, and the account read after the repay fails, so the trade stops there. The monitor then finds the
// account flat: that was the engine's own close, not a stop-loss, a take-profit or the user's, and the book is left
// as it is.
TEST_P(DustLongRepayTest, TheEnginesRepayIsNoBackgroundClose) {
    const DustSignal& c = GetParam();
    exchange.set_asset("BTC", {.free = 0.00005});
    exchange.set_asset("USDC", {.free = 100.0, .borrowed = 10.0});
    monitor_pass();
    ASSERT_EQ(engine->get_ui_state().position, "long");
    exchange.after_answering("POST", kRepay, [this] { exchange.script("GET", kAccount, kServerError, 1); });
    engine->_execute_trade("BTCUSDC", c.signal);
    ASSERT_THAT(logs(), Contains("✅ CLOSE LONG OK — REPAY")) << ::testing::PrintToString(logs());
    ASSERT_THAT(logs(), Contains(StartsWith("❌ Recheck fail: HTTP 500")));
    ASSERT_EQ(owed("USDC"), 0.0);

    exchange.clear_requests();
    clear_logs();
    monitor_pass();
    EXPECT_EQ(engine->get_ui_state().position, "flat");
    EXPECT_THAT(lines_starting("✅ POS CHIUSA"), IsEmpty()) << ::testing::PrintToString(logs());
    EXPECT_THAT(requests("DELETE", kOpenOrders), IsEmpty());
    EXPECT_NE(engine->get_ui_state().last_action, "CLOSE (BG)");
}

INSTANTIATE_TEST_SUITE_P(Trade, DustLongRepayTest,
                         ::testing::Values(DustSignal{"SellSignal", "sell"}, DustSignal{"BuySignal", "buy"}),
                         [](const ::testing::TestParamInfo<DustSignal>& info) { return info.param.name; });

} // namespace
