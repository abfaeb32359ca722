// Every step that moves money rests on what the engine has just seen: an order that fills between two reads
// of a monitor pass is not placed again, a listing that fails is no empty book, a short's close buys back
// what clears its loan after the fee, and a refusal repeated at every check is said once.
#include "common/number_text.hpp"
#include "scenario_fixture.hpp"

#include <gmock/gmock.h>

#include <ostream>

using namespace pellomar;
using namespace pellomar::testing::routes;
using pellomar::testing::FakeAsset;
using pellomar::testing::FakeMarginExchange;
using pellomar::testing::ScenarioTest;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

namespace {

class FreshReadingTest : public ScenarioTest {};

struct FillBetweenReads {
    std::string name;
    std::string signal;
    double exit_price; // the protective order the market reaches
    std::string closed_line;
    friend void PrintTo(const FillBetweenReads& c, std::ostream* os) { *os << c.name; }
};

class FillBetweenReadsTest : public FreshReadingTest, public ::testing::WithParamInterface<FillBetweenReads> {};

// The market reaches a protective order right after the monitor has read the account: its listing then finds
// no order while its reading still shows the position. Nothing is placed for the position that is gone, and
// the next pass reports the close.
TEST_P(FillBetweenReadsTest, NothingIsPlacedForAPositionThatClosedSinceTheReading) {
    const FillBetweenReads& c = GetParam();
    exchange.set_asset("USDC", {.free = 1'000.0});
    engine->_execute_trade("BTCUSDC", c.signal);
    ASSERT_THAT(lines_starting("🛡️🎯 OCO SL/TP"), SizeIs(1)) << ::testing::PrintToString(logs());
    monitor_pass();
    ASSERT_THAT(book(), SizeIs(2));

    exchange.after_answering("GET", kAccount, [this, &c] { exchange.move_market(c.exit_price); });
    exchange.clear_requests();
    clear_logs();
    monitor_pass();
    ASSERT_EQ(exchange.fills().size(), 1u);
    EXPECT_THAT(protective_posts(), IsEmpty());
    EXPECT_THAT(book(), IsEmpty());
    EXPECT_THAT(lines_starting("🛡️"), IsEmpty());
    EXPECT_THAT(lines_starting("🎯"), IsEmpty());

    monitor_pass();
    EXPECT_THAT(logs(), Contains(c.closed_line));
    EXPECT_THAT(protective_posts(), IsEmpty());
    EXPECT_EQ(owed("BTC") + owed("USDC"), 0.0);
    // The market goes on: nothing is left to buy or sell for the user.
    exchange.move_market(50'000.0);
    exchange.move_market(c.signal == "sell" ? 49'000.0 : 51'000.0);
    EXPECT_EQ(exchange.fills().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Monitor, FillBetweenReadsTest,
                         ::testing::Values(FillBetweenReads{"ShortByItsStopLoss", "sell", 50'400.0,
                                                            "✅ POS CHIUSA (DEBT=0) — era SHORT (SL/TP o manuale)"},
                                           FillBetweenReads{"LongByItsTakeProfit", "buy", 50'600.0,
                                                            "✅ POS CHIUSA (DEBT=0) — era LONG (SL/TP o manuale)"}),
                         [](const ::testing::TestParamInfo<FillBetweenReads>& info) { return info.param.name; });

struct FillBeforeCancel {
    std::string name;
    std::string opened_by; // the signal that opened the position
    double exit_price;     // its protective order the market reaches
    friend void PrintTo(const FillBeforeCancel& c, std::ostream* os) { *os << c.name; }
};

class FillBeforeCancelTest : public FreshReadingTest, public ::testing::WithParamInterface<FillBeforeCancel> {};

// The opposite signal arrives, and the market reaches the position's protective order right after the trade
// has read the account, before its cancel: the position is gone, so nothing is closed a second time (a
// short's loan bought back again with the user's quote, a long's base sold that is no longer held), and the
// new position opens.
TEST_P(FillBeforeCancelTest, APositionClosedByItsOwnOrderIsNotClosedAgain) {
    const FillBeforeCancel& c = GetParam();
    const std::string signal = c.opened_by == "sell" ? "buy" : "sell";
    exchange.set_asset("USDC", {.free = 1'000.0});
    engine->_execute_trade("BTCUSDC", c.opened_by);
    ASSERT_THAT(lines_starting("🛡️🎯 OCO SL/TP"), SizeIs(1)) << ::testing::PrintToString(logs());

    exchange.after_answering("GET", kAccount, [this, &c] { exchange.move_market(c.exit_price); });
    exchange.clear_requests();
    clear_logs();
    engine->_execute_trade("BTCUSDC", signal);
    ASSERT_EQ(exchange.fills().size(), 1u);
    EXPECT_THAT(lines_starting("🔁 Closing"), IsEmpty());
    EXPECT_THAT(lines_starting("❌ Close FAIL"), IsEmpty());
    EXPECT_THAT(logs(), Contains(StartsWith("✅ OPEN OK — side=" + to_upper_ascii(signal))));
    std::vector<std::string> market_orders;
    for (const auto& r : posts_to(kOrder))
        if (r.param("type") == "MARKET") market_orders.push_back(r.param("side") + " " + r.param("sideEffectType"));
    EXPECT_THAT(market_orders, ElementsAre(to_upper_ascii(signal) + " AUTO_BORROW_REPAY"));
    // Only the new position is held: the long's purchase, or the short's loan and what its sale brought.
    if (signal == "buy") {
        EXPECT_EQ(owed("BTC"), 0.0);
        EXPECT_LT(held("BTC").free + held("BTC").locked, TraderEngineTestAccess::last_entry(*engine).qty + 0.001);
    } else {
        EXPECT_EQ(owed("USDC"), 0.0);
        EXPECT_GT(owed("BTC"), 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Trade, FillBeforeCancelTest,
                         ::testing::Values(FillBeforeCancel{"ShortByItsTakeProfit", "sell", 49'400.0},
                                           FillBeforeCancel{"LongByItsStopLoss", "buy", 49'600.0}),
                         [](const ::testing::TestParamInfo<FillBeforeCancel>& info) { return info.param.name; });

// A short's OCO stands on an account with quote to spare, most of the loan was repaid by hand, and the book
// cannot be listed for a while: neither the residual repay nor the guard acts on the unknown book (orders
// placed beside the OCO would rest too, and one move of the market would buy the loan back twice).
TEST_F(FreshReadingTest, AFailedListingBesideAShortsOcoPlacesAndRepaysNothing) {
    exchange.set_asset("USDC", {.free = 20'000.0});
    engine->_execute_trade("BTCUSDC", "sell");
    ASSERT_THAT(lines_starting("🛡️🎯 OCO SL/TP"), SizeIs(1)) << ::testing::PrintToString(logs());
    monitor_pass();
    const std::vector<std::string> oco = book();
    ASSERT_THAT(oco, ElementsAre(StartsWith("BUY STOP_LOSS_LIMIT "), StartsWith("BUY LIMIT_MAKER ")));

    exchange.set_asset("BTC", {.free = 0.006, .borrowed = 0.005});
    exchange.script("GET", kOpenOrders, FakeMarginExchange::error(-1000, "An unknown error occurred.", 500));
    exchange.clear_requests();
    clear_logs();
    monitor_pass();
    monitor_pass();
    const std::string failure =
        "HTTP 500 " + kOpenOrders + " -> {\"code\":-1000,\"msg\":\"An unknown error occurred.\"}";
    EXPECT_THAT(logs(), ElementsAre("⚠️ Ordini aperti non letti, REPAY rimandato: " + failure,
                                    "⚠️ Ordini aperti non letti, SL/TP non controllati: " + failure));
    EXPECT_THAT(book(), oco);
    EXPECT_THAT(protective_posts(), IsEmpty());
    EXPECT_THAT(posts_to(kRepay), IsEmpty());

    // Listed again, the OCO would buy back far more than is owed: it is cancelled, the residue put off is
    // repaid, and nothing is placed for a position that is gone.
    exchange.clear_scripts();
    clear_logs();
    monitor_pass();
    EXPECT_THAT(book(), IsEmpty());
    // One cancel ends the whole OCO: its other leg is not cancelled again.
    EXPECT_THAT(lines_starting("⚠️ Ordine"), ElementsAre(AllOf(StartsWith("⚠️ Ordine BUY STOP_LOSS_LIMIT"),
                                                                   ::testing::EndsWith(": cancellato."))));
    EXPECT_THAT(protective_posts(), IsEmpty());
    EXPECT_THAT(posts_to(kRepay), SizeIs(1));
    EXPECT_EQ(owed("BTC"), 0.0);
    exchange.move_market(49'000.0);
    exchange.move_market(51'000.0);
    EXPECT_THAT(exchange.fills(), IsEmpty());
}

struct ShortLoan {
    std::string name;
    double loan;
    std::string step;
    std::string bought; // the close's quantity as sent
    friend void PrintTo(const ShortLoan& c, std::ostream* os) { *os << c.name; }
};

class ShortCloseTest : public FreshReadingTest, public ::testing::WithParamInterface<ShortLoan> {};

// A buy signal closes a short with the fee taken in base: what arrives after the fee clears the loan, so the
// account reads flat and the long opens with no base owed.
TEST_P(ShortCloseTest, TheCloseClearsTheLoanAfterTheFeeAndTheLongOpens) {
    const ShortLoan& c = GetParam();
    exchange.set_filters(c.step, "0.01000000", c.step);
    exchange.set_asset("BTC", {.borrowed = c.loan});
    exchange.set_asset("USDC", {.free = 2'000.0});
    engine->_execute_trade("BTCUSDC", "buy");

    const auto orders = posts_to(kOrder);
    ASSERT_GE(orders.size(), 2u) << ::testing::PrintToString(logs());
    EXPECT_EQ(orders[0].param("side"), "BUY");
    EXPECT_EQ(orders[0].param("sideEffectType"), "AUTO_REPAY");
    EXPECT_EQ(orders[0].param("quantity"), c.bought);
    EXPECT_THAT(logs(), Not(Contains(StartsWith("⚠️ Non flat dopo close"))));
    EXPECT_THAT(logs(), Contains(StartsWith("✅ OPEN OK — side=BUY")));
    EXPECT_EQ(owed("BTC"), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Loans, ShortCloseTest,
                         ::testing::Values(
                             // 0.02 x 1.001 lies on the step: 0.02002 would leave 0.00000002 owed after the fee.
                             ShortLoan{"OnTheStep", 0.02, "0.00001000", "0.02003000"},
                             ShortLoan{"JustAboveTheStep", 0.02000001, "0.00001000", "0.02003000"},
                             ShortLoan{"JustBelowTheStep", 0.01999999, "0.00001000", "0.02003000"},
                             // Divided by 0.999 it is exactly 0.02: no step more than clears it.
                             ShortLoan{"GrossedUpOntoTheStep", 0.01998, "0.00001000", "0.02000000"},
                             ShortLoan{"CoarseStep", 0.02, "0.00100000", "0.02100000"},
                             ShortLoan{"CoarseStepGrossedUpOntoIt", 0.020979, "0.00100000", "0.02100000"},
                             // Divided by 0.999 it is exactly 0.01995, where double arithmetic lands just above.
                             ShortLoan{"GrossedUpOntoTheStepInDecimals", 0.01993005, "0.00001000", "0.01995000"}),
                         [](const ::testing::TestParamInfo<ShortLoan>& info) { return info.param.name; });

// A short too small for its take-profit, with no quote for its stop-loss: the two reasons take turns at every
// check, and each is said once. Quote arrives and the stop-loss is accepted; cancelled by hand and refused
// again, its refusal is news, while the take-profit's size stays said for the position.
TEST_F(FreshReadingTest, EachRefusalIsSaidOnceWhateverTakesTurnsOrIsAccepted) {
    // 0.00008 owed: 0.0001 buys it back; worth 5.04 at the stop-loss, 4.94 at the take-profit.
    exchange.set_asset("BTC", {.borrowed = 0.00008});
    TraderEngineTestAccess::remember_entry(*engine, LastEntry{"BTCUSDC", "sell", 50'000.0, 0.00008}, settings);
    const std::string too_small =
        "⚠️ Posizione troppo piccola da proteggere, TP non inviato: valore 4.94000000 < minNotional 5.00000000";
    const auto stop_losses_sent = [this] {
        std::size_t n = 0;
        for (const auto& r : posts_to(kOrder))
            n += r.param("type") == "STOP_LOSS_LIMIT" ? 1 : 0;
        return n;
    };

    for (int i = 0; i < 3; ++i)
        monitor_pass();
    EXPECT_THAT(lines_starting("⚠️ Posizione troppo piccola"), ElementsAre(too_small));
    EXPECT_THAT(lines_starting("❌ SL FAIL: "), ElementsAre(StartsWith("❌ SL FAIL: HTTP 400 " + kOrder + " -> ")));
    EXPECT_THAT(lines_starting("🛡️ SL mancante → riposiziono"), SizeIs(3));
    EXPECT_EQ(stop_losses_sent(), 3u);
    EXPECT_THAT(book(), IsEmpty());

    // Quote to pay with: the stop-loss is accepted and stands beside the take-profit that is too small.
    exchange.set_asset("USDC", {.free = 100.0});
    monitor_pass();
    monitor_pass();
    EXPECT_THAT(book(), ElementsAre("BUY STOP_LOSS_LIMIT 0.00010000"));
    EXPECT_EQ(stop_losses_sent(), 4u);

    // Cancelled by hand, and the quote spent elsewhere: refused again, which is news after the acceptance.
    engine->_new_client("test-key", "test-secret").cancel_open_orders("BTCUSDC", true);
    exchange.set_asset("USDC", {});
    monitor_pass();
    EXPECT_EQ(stop_losses_sent(), 5u);
    EXPECT_THAT(lines_starting("❌ SL FAIL: "), SizeIs(2));
    EXPECT_THAT(lines_starting("⚠️ Posizione troppo piccola"), ElementsAre(too_small));
}

} // namespace
