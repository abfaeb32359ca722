// A protective order lives as long as the position it was made for: one that would now trade more than closes
// the position (its twin filled, the loan shrank beneath it) is cancelled before it can buy or sell for a
// position that is gone.
#include "common/number_text.hpp"
#include "scenario_fixture.hpp"

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <vector>

using namespace pellomar;
using namespace pellomar::testing::routes;
using pellomar::testing::FakeAccount;
using pellomar::testing::FakeAsset;
using pellomar::testing::FakeMarginExchange;
using pellomar::testing::FakeOrder;
using pellomar::testing::ScenarioTest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

namespace {

class OutgrownOrderTest : public ScenarioTest {};

// A short whose OCO is refused rests as two separate buy orders (both lock quote, so both stand). Held for two
// days, interest grows its loan past the orders' one step of headroom; the stop-loss fills and leaves a sliver of
// interest owed, so the account still reads short. The take-profit must go at once: left on the book it would
// buy the whole position again with the user's quote when the market comes down to it.
TEST_F(OutgrownOrderTest, TheTwinOfAFilledStopLossIsCancelledBeforeTheMarketReachesIt) {
    exchange.set_asset("USDC", {.free = 5'000.0});
    exchange.script("POST", kOco, FakeMarginExchange::error(-2010, "Account has insufficient balance."), 1);
    engine->_execute_trade("BTCUSDC", "sell");
    ASSERT_THAT(book(), ElementsAre("BUY STOP_LOSS_LIMIT 0.09065000", "BUY TAKE_PROFIT_LIMIT 0.09065000"))
        << ::testing::PrintToString(logs());
    monitor_pass();

    clock->advance(48 * 3600.0);
    monitor_pass();
    ASSERT_GT(owed("BTC"), 0.09065 * (1 - 0.001)) << "interest has grown past the headroom";
    exchange.move_market(50'400.0);
    ASSERT_THAT(exchange.fills(), SizeIs(1));
    ASSERT_GT(owed("BTC"), 0.0) << "a residue of interest stays owed";
    const double residue = owed("BTC");
    const double quote_before = held("USDC").free + held("USDC").locked;

    clear_logs();
    exchange.clear_requests();
    monitor_pass();
    EXPECT_THAT(book(), IsEmpty());
    EXPECT_THAT(
        lines_starting("⚠️ Ordine BUY TAKE_PROFIT_LIMIT"),
        ElementsAre(::testing::AllOf(::testing::HasSubstr("(0.09065000 BTC) oltre la posizione (0.00004000 BTC)"),
                                     EndsWith(": cancellato."))));
    // Nothing is placed for a sliver no order can buy back; the log says so once.
    EXPECT_THAT(protective_posts(), IsEmpty());
    EXPECT_THAT(lines_starting("⚠️ Posizione troppo piccola da proteggere"), SizeIs(1));

    // The market at the old take-profit buys nothing for the user.
    exchange.move_market(49'400.0);
    monitor_pass();
    EXPECT_THAT(exchange.fills(), SizeIs(1));
    EXPECT_EQ(held("BTC").free + held("BTC").locked, 0.0);
    EXPECT_LE(owed("BTC"), residue + 1e-8);
    EXPECT_DOUBLE_EQ(held("USDC").free + held("USDC").locked, quote_before);
}

// The take-profit leg of a long's OCO trades in part between the guard's listing and its account read; the
// stop-loss leg expires, as on the exchange. The rest of the take-profit fits what the long still holds: it is the
// exit the market is trading at, and stays. The listing that showed it at full size is older than the reading.
TEST_F(OutgrownOrderTest, ATakeProfitTradingInPartBetweenTheListingAndTheReadingKeepsItsRest) {
    exchange.set_asset("USDC", {.free = 1'000.0});
    engine->_execute_trade("BTCUSDC", "buy");
    ASSERT_THAT(book(), ElementsAre("SELL STOP_LOSS_LIMIT 0.02892000", "SELL LIMIT_MAKER 0.02892000"));
    monitor_pass();
    const long long take_profit = exchange.open_orders().at(1).order_id;
    exchange.after_answering("GET", kOpenOrders, [this, take_profit] { exchange.fill_in_part(take_profit, 0.005); });
    clear_logs();
    monitor_pass();

    EXPECT_THAT(lines_starting("⚠️ Ordine SELL"), IsEmpty()) << ::testing::PrintToString(logs());
    const std::vector<FakeOrder> orders = exchange.open_orders();
    ASSERT_THAT(orders, SizeIs(::testing::Ge(1u)));
    EXPECT_EQ(orders.front().order_id, take_profit);
    EXPECT_EQ(orders.front().executed, "0.00500000");
}

struct Fits {
    std::string name;
    FakeAsset base;     // the account's BTC; a long owes USDC
    std::string side;   // the resting order's
    std::string qty;    // its original quantity
    std::string filled; // what of it has filled already
    bool stays;
    friend void PrintTo(const Fits& c, std::ostream* os) { *os << c.name; }
};

class FitsTest : public OutgrownOrderTest, public ::testing::WithParamInterface<Fits> {};

// Whether a resting order still fits the position as the account reads now: what it has left to trade against
// what closes the position (a short's buy-back of its loan, with the guard's one step of headroom; a long's
// base held). The guard then places what is missing, sized from that reading.
TEST_P(FitsTest, AnOrderStaysOnlyWhileItFitsThePosition) {
    const Fits& c = GetParam();
    const bool is_short = c.base.borrowed + c.base.interest > 0;
    exchange.set_asset("BTC", c.base);
    exchange.set_asset("USDC", {.free = 3'000.0, .borrowed = is_short ? 0.0 : 500.0});
    const bool buy = c.side == "BUY";
    const long long id = exchange.add_open_order(FakeOrder{.side = c.side,
                                                           .type = buy ? "TAKE_PROFIT_LIMIT" : "LIMIT",
                                                           .quantity = c.qty,
                                                           .price = buy ? "49400.00000000" : "50600.00000000",
                                                           .stop_price = buy ? "49400.00000000" : "",
                                                           .executed = c.filled});
    monitor_pass();

    bool stands = false;
    for (const FakeOrder& order : exchange.open_orders())
        stands = stands || order.order_id == id;
    EXPECT_EQ(stands, c.stays);
    const auto cancels = lines_starting("⚠️ Ordine " + c.side);
    if (c.stays) {
        EXPECT_THAT(cancels, IsEmpty());
    } else {
        EXPECT_THAT(cancels, ElementsAre(EndsWith(": cancellato.")));
    }
    // Whatever the guard placed instead fits the position it read.
    for (const FakeOrder& order : exchange.open_orders()) {
        if (order.order_id == id) continue;
        const double qty = std::stod(order.quantity);
        if (is_short)
            EXPECT_LE(qty, short_cover_quantity(owed("BTC"), 0.00001) + 1e-12) << order.type;
        else
            EXPECT_LE(qty, c.base.free + c.base.locked) << order.type;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Guard, FitsTest,
    ::testing::Values(
        // 0.02 / 0.999 = 0.02002002 → 0.02003, and one step for interest.
        Fits{"ShortExactlyItsSize", {.borrowed = 0.02}, "BUY", "0.02004000", "0.00000000", true},
        Fits{
            "ShortAfterSomeInterest", {.borrowed = 0.02, .interest = 0.00002}, "BUY", "0.02004000", "0.00000000", true},
        Fits{"ShortAfterItsTwinFilled", {.interest = 0.00002}, "BUY", "0.02004000", "0.00000000", false},
        Fits{"ShortRepaidByHand", {.borrowed = 0.01}, "BUY", "0.02004000", "0.00000000", false},
        // 0.01004 left to buy for 0.01001 owed: 0.01001 / 0.999 → 0.01003, and the step of headroom.
        Fits{"ShortPartlyFilledStillFits", {.borrowed = 0.01001}, "BUY", "0.02004000", "0.01000000", true},
        Fits{"ShortPartlyFilledTooBig", {.borrowed = 0.005}, "BUY", "0.02004000", "0.01000000", false},
        // 0.03004 − 0.01 is a hair above 0.02004 in binary; on the wire both are 0.02004000.
        Fits{"ShortRestEqualOnTheWire", {.borrowed = 0.02}, "BUY", "0.03004000", "0.01000000", true},
        Fits{"LongSellWithinTheBaseHeld", {.free = 0.02}, "SELL", "0.02000000", "0.00000000", true},
        Fits{"LongSellBeyondTheBaseHeld", {.free = 0.01}, "SELL", "0.02000000", "0.00000000", false},
        // An order on the opening side closes nothing: it is not this check's to judge.
        Fits{"ShortOpeningSideOrder", {.borrowed = 0.01}, "SELL", "1.00000000", "0.00000000", true}),
    [](const ::testing::TestParamInfo<Fits>& info) { return info.param.name; });

struct ByHand {
    std::string name;
    bool after_first_read; // the user repays half the loan right after the pass's first account read
    friend void PrintTo(const ByHand& c, std::ostream* os) { *os << c.name; }
};

class RepaidByHandTest : public OutgrownOrderTest, public ::testing::WithParamInterface<ByHand> {};

// The user repays half of a protected short's loan by hand, before the pass or while it reads. The OCO, sized
// for the whole loan, is judged by the account as read after the listing: it goes with one cancel, and the guard
// places a stop-loss and a take-profit for what is owed now in the same check.
TEST_P(RepaidByHandTest, TheOcoGoesAndItsReplacementsFitTheLoanLeft) {
    const ByHand& c = GetParam();
    exchange.set_asset("USDC", {.free = 5'000.0});
    engine->_execute_trade("BTCUSDC", "sell");
    ASSERT_THAT(book(), ElementsAre("BUY STOP_LOSS_LIMIT 0.09065000", "BUY LIMIT_MAKER 0.09065000"));
    monitor_pass();
    const auto repay_half = [this] {
        const FakeAsset btc = held("BTC");
        exchange.set_asset("BTC", {.free = btc.free, .locked = btc.locked, .borrowed = btc.borrowed / 2});
    };
    if (c.after_first_read)
        exchange.after_answering("GET", kAccount, repay_half);
    else
        repay_half();
    clear_logs();
    exchange.clear_requests();
    monitor_pass();

    EXPECT_THAT(lines_starting("⚠️ Ordine BUY"), ElementsAre(EndsWith(": cancellato.")))
        << ::testing::PrintToString(logs());
    const std::string left = fixed(short_cover_quantity(owed("BTC"), 0.00001), 8);
    EXPECT_THAT(book(), ElementsAre("BUY STOP_LOSS_LIMIT " + left, "BUY TAKE_PROFIT_LIMIT " + left));
}

INSTANTIATE_TEST_SUITE_P(Guard, RepaidByHandTest,
                         ::testing::Values(ByHand{"BeforeThePass", false}, ByHand{"RightAfterTheFirstRead", true}),
                         [](const ::testing::TestParamInfo<ByHand>& info) { return info.param.name; });

// Two stand-alone orders (no list) that have each outgrown the short both go: being outside any OCO, the cancel of
// one ends nothing else.
TEST_F(OutgrownOrderTest, StandAloneOrdersThatOutgrewThePositionAllGo) {
    exchange.set_asset("BTC", {.borrowed = 0.01});
    exchange.set_asset("USDC", {.free = 3'000.0});
    settings.sl_pct = 0.0;
    for (const char* type : {"TAKE_PROFIT_LIMIT", "STOP_LOSS_LIMIT"})
        exchange.add_open_order({.side = "BUY",
                                 .type = type,
                                 .quantity = "0.05000000",
                                 .price = "50400.00000000",
                                 .stop_price = "50400.00000000"});
    monitor_pass();

    EXPECT_THAT(lines_starting("⚠️ Ordine BUY"), ElementsAre(EndsWith(": cancellato."), EndsWith(": cancellato.")));
    EXPECT_THAT(book(), ElementsAre("BUY TAKE_PROFIT_LIMIT 0.01003000"));
}

// An outgrown take-profit that cannot be cancelled stands: no second take-profit is placed beside it, and its
// failure is said once over three checks, although the stop-loss the first check placed was accepted.
TEST_F(OutgrownOrderTest, ACancelThatKeepsFailingIsSaidOnce) {
    exchange.set_asset("BTC", {.borrowed = 0.02});
    exchange.set_asset("USDC", {.free = 3'000.0});
    exchange.add_open_order({.side = "BUY",
                             .type = "TAKE_PROFIT_LIMIT",
                             .quantity = "0.05000000",
                             .price = "49400.00000000",
                             .stop_price = "49400.00000000"});
    exchange.script("DELETE", kOrder, FakeMarginExchange::error(-1000, "An unknown error occurred.", 500));
    for (int check = 0; check < 3; ++check)
        monitor_pass();

    EXPECT_THAT(lines_starting("⚠️ Ordine BUY TAKE_PROFIT_LIMIT"),
                ElementsAre(HasSubstr(": non cancellato: HTTP 500 /sapi/v1/margin/order")))
        << ::testing::PrintToString(logs());
    EXPECT_THAT(protective_posts(), ElementsAre("BUY STOP_LOSS_LIMIT"));
}

// Half of a long is sold by hand right after the pass's first account read, with its protection gone: the orders
// the guard places are sized from the account read after that, never from the base the first read showed.
TEST_F(OutgrownOrderTest, OrdersPlacedAfterAPartSaleFitTheBaseHeldNow) {
    exchange.set_asset("USDC", {.free = 1'000.0});
    engine->_execute_trade("BTCUSDC", "buy");
    engine->_new_client(settings.api_key, settings.api_secret).cancel_open_orders("BTCUSDC", true);
    const double held_before = held("BTC").free;
    exchange.after_answering("GET", kAccount, [this, held_before] {
        exchange.set_asset("BTC", {.free = held_before / 2});
        exchange.set_asset("USDC",
                           {.free = held("USDC").free + held_before / 2 * 50'000.0, .borrowed = held("USDC").borrowed});
    });
    clear_logs();
    monitor_pass();

    EXPECT_THAT(book(), Contains(StartsWith("SELL STOP_LOSS_LIMIT"))) << ::testing::PrintToString(logs());
    for (const FakeOrder& order : exchange.open_orders())
        EXPECT_LE(std::stod(order.quantity), held_before / 2) << order.type;
}

} // namespace
