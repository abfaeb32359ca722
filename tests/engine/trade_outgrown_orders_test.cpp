// A protective order lives as long as the position it was made for: one that would now trade more than closes
// the position (its twin filled, the loan shrank beneath it) is cancelled before it can buy or sell for a
// position that is gone.
#include "common/number_text.hpp"
#include "scenario_fixture.hpp"

#include <gmock/gmock.h>

#include <ostream>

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
        Fits{"LongSellWithinTheBaseHeld", {.free = 0.02}, "SELL", "0.02000000", "0.00000000", true},
        Fits{"LongSellBeyondTheBaseHeld", {.free = 0.01}, "SELL", "0.02000000", "0.00000000", false},
        // An order on the opening side closes nothing: it is not this check's to judge.
        Fits{"ShortOpeningSideOrder", {.borrowed = 0.01}, "SELL", "1.00000000", "0.00000000", true}),
    [](const ::testing::TestParamInfo<Fits>& info) { return info.param.name; });

} // namespace
