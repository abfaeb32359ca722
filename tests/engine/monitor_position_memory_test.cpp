// What the monitor remembers from one pass to the next belongs to one position (pair, margin account and
// direction): a residual repay put off by a failed listing, the reasons a protective order is missing. A new
// loan, a new position or a trade's open starts afresh, and the guard sizes its orders from the account as it
// reads after the listing, not from the pass's first reading.
#include "common/number_text.hpp"
#include "scenario_fixture.hpp"

#include <gmock/gmock.h>

#include <ostream>

using namespace pellomar;
using namespace pellomar::testing::routes;
using pellomar::testing::FakeAccount;
using pellomar::testing::FakeAsset;
using pellomar::testing::FakeMarginExchange;
using pellomar::testing::RecordedRequest;
using pellomar::testing::ScenarioTest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

namespace {

const std::string kListingFailure =
    "HTTP 500 " + kOpenOrders + " -> {\"code\":-1000,\"msg\":\"An unknown error occurred.\"}";
const std::string kPutOff = "⚠️ Ordini aperti non letti, REPAY rimandato: " + kListingFailure;
const std::string kResidueSeen = "⚠️ Debito residuo rilevato";
const std::string kStopLossRefused =
    "❌ SL FAIL: HTTP 400 " + kOrder +
    " -> {\"code\":-2010,\"msg\":\"Account has insufficient balance for requested action.\"}";

class PositionMemoryTest : public ScenarioTest {
protected:
    void fail_next_listing() {
        exchange.script("GET", kOpenOrders, FakeMarginExchange::error(-1000, "An unknown error occurred.", 500), 1);
    }

    // A long owing 100 USDC is watched without protective orders; the user then repays 96 of them by hand, and
    // the listing the residual repay needs fails: the repay of the 4 left is put off.
    void put_off_a_residue(double btc_free = 0.01, double usdc_free = 2'000.0) {
        settings.sl_pct = 0.0;
        settings.tp_pct = 0.0;
        exchange.set_asset("BTC", {.free = btc_free});
        exchange.set_asset("USDC", {.free = usdc_free, .borrowed = 100.0});
        monitor_pass();
        exchange.set_asset("USDC", {.free = usdc_free, .borrowed = 4.0});
        fail_next_listing();
        monitor_pass();
        ASSERT_THAT(logs(), Contains(kPutOff));
        ASSERT_THAT(posts_to(kRepay), IsEmpty());
        exchange.clear_requests();
        clear_logs();
    }

    // Sent protective orders as "SIDE TYPE quantity".
    std::vector<std::string> protective_orders_sent() const {
        std::vector<std::string> out;
        for (const RecordedRequest& r : posts_to(kOrder))
            if (r.param("type") != "MARKET")
                out.push_back(r.param("side") + " " + r.param("type") + " " + r.param("quantity"));
        return out;
    }
};

// ---- A residual repay put off -------------------------------------------------------------------------------

struct PutOffRepay {
    std::string name;
    int more_failed_listings; // passes whose listing fails too after the first put-off
    double borrowed_by_hand;  // USDC the user borrows before the next pass
    bool repaid;
    friend void PrintTo(const PutOffRepay& c, std::ostream* os) { *os << c.name; }
};

class PutOffRepayTest : public PositionMemoryTest, public ::testing::WithParamInterface<PutOffRepay> {};

// The repay put off is tried again, measured from the debt before the drop, for as long as what is owed is
// still a residue of it. A loan taken meanwhile is no residue: it is left to the user.
TEST_P(PutOffRepayTest, IsTriedAgainOnlyWhileTheDebtIsStillAResidue) {
    const PutOffRepay& c = GetParam();
    put_off_a_residue();
    for (int i = 0; i < c.more_failed_listings; ++i) {
        fail_next_listing();
        monitor_pass();
    }
    // Said once for the position, however often the listing fails.
    EXPECT_THAT(logs(), IsEmpty());
    EXPECT_THAT(posts_to(kRepay), IsEmpty());

    if (c.borrowed_by_hand > 0.0)
        exchange.set_asset("USDC", {.free = 2'000.0 + c.borrowed_by_hand, .borrowed = 4.0 + c.borrowed_by_hand});
    monitor_pass();
    monitor_pass();

    const auto repays = posts_to(kRepay);
    if (c.repaid) {
        EXPECT_THAT(
            lines_starting(kResidueSeen),
            ElementsAre("⚠️ Debito residuo rilevato — prima≈100.00000000 ora≈4.00000000 | provo REPAY"));
        ASSERT_THAT(repays, SizeIs(1));
        EXPECT_EQ(repays[0].param("asset"), "USDC");
        EXPECT_EQ(repays[0].param("amount"), "4.00000000");
        EXPECT_EQ(repays[0].param("type"), "REPAY");
        EXPECT_THAT(logs(), Contains("✅ Debito residuo saldato. Riparto flat."));
        EXPECT_EQ(owed("USDC"), 0.0);
    } else {
        EXPECT_THAT(lines_starting(kResidueSeen), IsEmpty());
        EXPECT_THAT(repays, IsEmpty());
        EXPECT_DOUBLE_EQ(owed("USDC"), 4.0 + c.borrowed_by_hand);
        EXPECT_DOUBLE_EQ(held("USDC").free, 2'000.0 + c.borrowed_by_hand);
    }
}

INSTANTIATE_TEST_SUITE_P(Monitor, PutOffRepayTest,
                         ::testing::Values(PutOffRepay{"RepaidAtTheNextPass", 0, 0.0, true},
                                           PutOffRepay{"RepaidOnceTheBookIsListedAgain", 2, 0.0, true},
                                           PutOffRepay{"ANewLoanIsNoResidue", 0, 1'000.0, false},
                                           PutOffRepay{"ANewLoanAfterMoreFailuresIsNoResidue", 2, 1'000.0, false}),
                         [](const ::testing::TestParamInfo<PutOffRepay>& info) { return info.param.name; });

enum class Next { short_instead, flat_then_small_long, cross_long };

struct NewPosition {
    std::string name;
    Next next;
    friend void PrintTo(const NewPosition& c, std::ostream* os) { *os << c.name; }
};

class PutOffForAnotherPositionTest : public PositionMemoryTest, public ::testing::WithParamInterface<NewPosition> {};

// The residue put off was the long's: whatever the account owes once the position has changed, however small,
// is a loan of the position there is now.
TEST_P(PutOffForAnotherPositionTest, IsDroppedWhenThePositionChanges) {
    const NewPosition& c = GetParam();
    put_off_a_residue();
    const auto loan_left = [this, &c] {
        switch (c.next) {
        case Next::short_instead:
            return owed("BTC");
        default:
            return owed("USDC");
        }
    };
    double loan = 0.0;
    switch (c.next) {
    case Next::short_instead:
        // Turned by hand: the base sold and a little of it borrowed and sold too.
        exchange.set_asset("BTC", {.borrowed = 0.001});
        exchange.set_asset("USDC", {.free = 2'546.0});
        loan = 0.001;
        monitor_pass();
        break;
    case Next::flat_then_small_long:
        // The 4 USDC repaid by hand, then a small long opened by hand.
        exchange.set_asset("USDC", {.free = 1'996.0});
        monitor_pass();
        ASSERT_THAT(logs(), Contains("✅ POS CHIUSA (DEBT=0) — era LONG (SL/TP o manuale)"));
        exchange.set_asset("USDC", {.free = 1'996.0, .borrowed = 10.0});
        loan = 10.0;
        monitor_pass();
        break;
    case Next::cross_long:
        // The same kind of long, in the cross account the user switches to.
        settings.margin_mode = "cross";
        exchange.set_asset("BTC", {.free = 0.01}, FakeAccount::cross);
        exchange.set_asset("USDC", {.free = 2'000.0, .borrowed = 4.0}, FakeAccount::cross);
        loan = 4.0;
        monitor_pass();
        break;
    }
    monitor_pass();
    monitor_pass();

    EXPECT_THAT(lines_starting(kResidueSeen), IsEmpty());
    EXPECT_THAT(posts_to(kRepay), IsEmpty());
    EXPECT_DOUBLE_EQ(loan_left(), loan);
}

INSTANTIATE_TEST_SUITE_P(Monitor, PutOffForAnotherPositionTest,
                         ::testing::Values(NewPosition{"FlippedToAShort", Next::short_instead},
                                           NewPosition{"FlatThenASmallLong", Next::flat_then_small_long},
                                           NewPosition{"SameLongInTheCrossAccount", Next::cross_long}),
                         [](const ::testing::TestParamInfo<NewPosition>& info) { return info.param.name; });

struct TradeAfterPutOff {
    std::string name;
    std::string signal;
    double btc_free;      // base the long holds
    double usdc_free;     // quote beside it
    double usdc_limit;    // what the account may borrow of USDC while flat (0: the scenario's)
    std::string new_loan; // the asset the opened position owes
    friend void PrintTo(const TradeAfterPutOff& c, std::ostream* os) { *os << c.name; }
};

class TradeAfterPutOffTest : public PositionMemoryTest, public ::testing::WithParamInterface<TradeAfterPutOff> {};

// A signal's trade closes the position whose residue was put off and opens a new one: the new position's loan
// is never repaid as that residue, even when it is a long again and small beside the debt before the drop.
TEST_P(TradeAfterPutOffTest, TheOpenForgetsTheResidue) {
    const TradeAfterPutOff& c = GetParam();
    if (c.usdc_limit > 0.0) exchange.set_max_borrowable("USDC", c.usdc_limit);
    put_off_a_residue(c.btc_free, c.usdc_free);

    engine->_execute_trade("BTCUSDC", c.signal);
    ASSERT_THAT(logs(), Contains(StartsWith("✅ OPEN OK — side=" + to_upper_ascii(c.signal))))
        << ::testing::PrintToString(logs());
    const double loan = owed(c.new_loan);
    ASSERT_GT(loan, 0.0);
    // Small enough to pass for a residue of the 100 USDC owed before the drop.
    ASSERT_LT(loan, 20.0);
    exchange.clear_requests();
    clear_logs();

    for (int i = 0; i < 3; ++i)
        monitor_pass();
    EXPECT_THAT(lines_starting(kResidueSeen), IsEmpty());
    EXPECT_THAT(posts_to(kRepay), IsEmpty());
    EXPECT_DOUBLE_EQ(owed(c.new_loan), loan);
}

INSTANTIATE_TEST_SUITE_P(
    Trade, TradeAfterPutOffTest,
    ::testing::Values(
        // The long is sold and a short opens on borrowed base.
        TradeAfterPutOff{"SellOpensAShort", "sell", 0.01, 2'000.0, 0.0, "BTC"},
        // A long too small to sell: its quote debt is repaid, and a new long opens on a little borrowed quote.
        TradeAfterPutOff{"BuyOverADustLongOpensANewLong", "buy", 0.00005, 10.0, 15.0, "USDC"}),
    [](const ::testing::TestParamInfo<TradeAfterPutOff>& info) { return info.param.name; });

// ---- Protective orders sized from the account after the listing ---------------------------------------------

struct HalvedByHand {
    std::string name;
    FakeAsset btc;
    FakeAsset usdc;
    FakeAsset btc_after_first_read;
    std::vector<std::string> sent; // each order the guard asks for
    friend void PrintTo(const HalvedByHand& c, std::ostream* os) { *os << c.name; }
};

class GuardSizingTest : public PositionMemoryTest, public ::testing::WithParamInterface<HalvedByHand> {};

// A position placed by hand is watched without protection; the user then asks for a stop-loss and a
// take-profit, and halves the position right after the monitor's first reading of the check. The orders are
// sized for what is there now: a short's buy-back clears the loan left after the fee (rounded up to the step,
// one step more), a long sells no more than the base still held.
TEST_P(GuardSizingTest, OrdersFitThePositionAsItReadsAfterTheListing) {
    const HalvedByHand& c = GetParam();
    exchange.set_asset("BTC", c.btc);
    exchange.set_asset("USDC", c.usdc);
    settings.sl_pct = 0.0;
    settings.tp_pct = 0.0;
    monitor_pass();
    ASSERT_THAT(protective_posts(), IsEmpty());

    settings.sl_pct = 0.8;
    settings.tp_pct = 1.2;
    const FakeAsset after = c.btc_after_first_read;
    exchange.after_answering(
        "GET", kAccount, [this, after] { exchange.set_asset("BTC", after); }, 1);
    monitor_pass();
    EXPECT_EQ(protective_orders_sent(), c.sent) << ::testing::PrintToString(logs());
    EXPECT_THAT(posts_to(kOco), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Monitor, GuardSizingTest,
    ::testing::Values(
        // 0.01 / 0.999 = 0.0100100.. -> 0.01002, and one step more; not 0.02004 for the loan first read.
        HalvedByHand{"ShortRepaidByHalf",
                     {.borrowed = 0.02},
                     {.free = 3'000.0},
                     {.borrowed = 0.01},
                     {"BUY STOP_LOSS_LIMIT 0.01003000", "BUY TAKE_PROFIT_LIMIT 0.01003000"}},
        // A little less than the 0.01 held (fees); not 0.01998 of the 0.02 first read. Each order is sized the
        // same; what the exchange then accepts of both is its own matter.
        HalvedByHand{"LongHalfSold",
                     {.free = 0.02},
                     {.free = 500.0, .borrowed = 1'000.0},
                     {.free = 0.01},
                     {"SELL STOP_LOSS_LIMIT 0.00999000", "SELL TAKE_PROFIT_LIMIT 0.00999000"}}),
    [](const ::testing::TestParamInfo<HalvedByHand>& info) { return info.param.name; });

// ---- Reasons a protective order is missing, said once per position ------------------------------------------

// The account cannot be read again after every listing: nothing is placed on the first reading alone, and the
// failure is said once for the position. Read again, the orders go out.
TEST_F(PositionMemoryTest, AFailedReReadIsSaidOnce) {
    exchange.set_asset("BTC", {.borrowed = 0.02});
    exchange.set_asset("USDC", {.free = 3'000.0});
    exchange.after_answering(
        "GET", kOpenOrders,
        [this] {
            exchange.script("GET", kAccount, FakeMarginExchange::error(-1000, "An unknown error occurred.", 500), 1);
        },
        -1);
    for (int i = 0; i < 4; ++i)
        monitor_pass();
    EXPECT_THAT(lines_starting("⚠️ Posizione non riletta"),
                ElementsAre("⚠️ Posizione non riletta, SL/TP non inviati: HTTP 500 " + kAccount +
                            " -> {\"code\":-1000,\"msg\":\"An unknown error occurred.\"}"));
    EXPECT_THAT(protective_posts(), IsEmpty());
    EXPECT_THAT(book(), IsEmpty());
    // Every check got as far as the re-read: the pass's reading, then the one after the listing.
    EXPECT_THAT(exchange.requests_to(kAccount), SizeIs(8));

    exchange.clear_scripts();
    monitor_pass();
    EXPECT_THAT(book(), ElementsAre("BUY STOP_LOSS_LIMIT 0.02004000", "BUY TAKE_PROFIT_LIMIT 0.02004000"));
    EXPECT_THAT(lines_starting("⚠️ Posizione non riletta"), SizeIs(1));
}

enum class Change { cross_account, trade_opens_a_short };

struct NewRefusedPosition {
    std::string name;
    Change change;
    friend void PrintTo(const NewRefusedPosition& c, std::ostream* os) { *os << c.name; }
};

class RefusalMemoryTest : public PositionMemoryTest, public ::testing::WithParamInterface<NewRefusedPosition> {};

// A short whose stop-loss the exchange refuses (no quote to hold for its buy-back): the refusal is said once
// over every check. A new position of the same kind, in the other margin account or opened by a signal, is
// news: its refusal is said again, and once.
TEST_P(RefusalMemoryTest, ANewPositionOfTheSameKindSaysItsRefusalAgain) {
    const NewRefusedPosition& c = GetParam();
    exchange.set_asset("BTC", {.borrowed = 0.02});
    for (int i = 0; i < 3; ++i)
        monitor_pass();
    ASSERT_THAT(lines_starting("❌ SL FAIL: "), ElementsAre(kStopLossRefused));
    ASSERT_THAT(lines_starting("🛡️ SL mancante → riposiziono"), SizeIs(3));
    clear_logs();

    switch (c.change) {
    case Change::cross_account:
        settings.margin_mode = "cross";
        exchange.set_asset("BTC", {.borrowed = 0.02}, FakeAccount::cross);
        break;
    case Change::trade_opens_a_short:
        // Closed by hand before the monitor saw it flat; a sell signal opens the next short, whose proceeds
        // do not cover a buy-back at its stop-loss price.
        exchange.set_asset("BTC", {});
        engine->_execute_trade("BTCUSDC", "sell");
        ASSERT_THAT(logs(), Contains(StartsWith("✅ OPEN OK — side=SELL"))) << ::testing::PrintToString(logs());
        ASSERT_GT(owed("BTC"), 0.02);
        clear_logs();
        break;
    }
    for (int i = 0; i < 3; ++i)
        monitor_pass();
    EXPECT_THAT(lines_starting("❌ SL FAIL: "), ElementsAre(kStopLossRefused)) << ::testing::PrintToString(logs());
    EXPECT_THAT(lines_starting("🛡️ SL mancante → riposiziono"), SizeIs(3));
    EXPECT_THAT(book(), Not(Contains(StartsWith("BUY STOP_LOSS"))));
}

INSTANTIATE_TEST_SUITE_P(Monitor, RefusalMemoryTest,
                         ::testing::Values(NewRefusedPosition{"SameShortInTheCrossAccount", Change::cross_account},
                                           NewRefusedPosition{"ShortOpenedByASignal", Change::trade_opens_a_short}),
                         [](const ::testing::TestParamInfo<NewRefusedPosition>& info) { return info.param.name; });

// A short too small for its take-profit: the size is said once for the position, whatever stop-loss is
// accepted beside it, and said again for the same short in the cross account.
TEST_F(PositionMemoryTest, TheSizeOfATinyShortIsSaidOncePerMarginAccount) {
    // 0.00008 owed: 0.0001 buys it back; worth 5.04 at the stop-loss, 4.94 at the take-profit.
    const std::string too_small =
        "⚠️ Posizione troppo piccola da proteggere, TP non inviato: valore 4.94000000 < minNotional 5.00000000";
    for (const FakeAccount account : {FakeAccount::isolated, FakeAccount::cross}) {
        exchange.set_asset("BTC", {.borrowed = 0.00008}, account);
        exchange.set_asset("USDC", {.free = 100.0}, account);
    }
    for (int i = 0; i < 3; ++i)
        monitor_pass();
    EXPECT_THAT(lines_starting("⚠️ Posizione troppo piccola"), ElementsAre(too_small));
    EXPECT_THAT(book(), ElementsAre("BUY STOP_LOSS_LIMIT 0.00010000"));

    settings.margin_mode = "cross";
    clear_logs();
    for (int i = 0; i < 3; ++i)
        monitor_pass();
    EXPECT_THAT(lines_starting("⚠️ Posizione troppo piccola"), ElementsAre(too_small));
    EXPECT_THAT(book(), ElementsAre("BUY STOP_LOSS_LIMIT 0.00010000"));
}

} // namespace
