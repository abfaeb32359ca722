// A position ends by its own stop-loss or take-profit the way it would on the exchange: the fake fills the
// resting orders when the market reaches them, charges its fee and repays from what the fill received. After
// the close the account owes nothing and no order is left to buy or sell for the user later.
#include "common/number_text.hpp"
#include "scenario_fixture.hpp"
#include "support/smtp_peer.hpp"

#include <gmock/gmock.h>

#include <functional>

using namespace pellomar;
using namespace pellomar::testing::routes;
using pellomar::testing::FakeAccount;
using pellomar::testing::FakeAsset;
using pellomar::testing::FakeMarginExchange;
using pellomar::testing::FakeOrder;
using pellomar::testing::RecordedRequest;
using pellomar::testing::ScenarioTest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

constexpr double kStep = 0.00001;
// Less than the smallest order the exchange takes at 50000 (0.0001 BTC, 5 USDC).
constexpr double kDust = 0.0001;

class ClosedByItsOwnOrderTest : public ScenarioTest {};

struct Exit {
    std::string name;
    std::string signal;
    bool fee_in_bnb;
    double exit_price; // where the market meets the exit
    double other_exit; // where the other protective order sat
};

class ExitTest : public ClosedByItsOwnOrderTest, public ::testing::WithParamInterface<Exit> {};

// Each exit, with the fee in the asset received or in a third asset: the fill clears the loan, the monitor
// sees the position closed with nothing left to repay, and once the market has been everywhere the account
// holds no base beyond dust and no order has been placed since.
TEST_P(ExitTest, TheExitClearsTheLoanAndNothingBuysOrSellsAfterIt) {
    const Exit& c = GetParam();
    {
        // Fees in BNB need an account that holds some: the cross account.
        settings.margin_mode = c.fee_in_bnb ? "cross" : "isolated";
        if (c.fee_in_bnb) {
            exchange.set_commission_asset("BNB", 600.0);
            exchange.set_asset("BNB", {.free = 1.0}, FakeAccount::cross);
        }
        exchange.set_asset("USDC", {.free = 1'000.0}, account());
        engine->_execute_trade("BTCUSDC", c.signal);
        ASSERT_THAT(lines_starting("🛡️🎯 OCO SL/TP"), Not(IsEmpty())) << ::testing::PrintToString(logs());
        // What a buy-back may leave over: the fee it was grossed up for and its steps of headroom.
        const double surplus = owed("BTC") * 0.001 + 2 * kStep;
        monitor_pass(); // the position as the monitor first sees it
        ASSERT_THAT(lines_starting("❌"), IsEmpty()) << ::testing::PrintToString(logs());

        // An hour of interest passes, then the market reaches the exit.
        clock->advance(3'600.0);
        exchange.move_market(c.exit_price);
        ASSERT_EQ(exchange.fills().size(), 1u);
        EXPECT_EQ(owed("BTC"), 0.0);
        EXPECT_EQ(owed("USDC"), 0.0);
        EXPECT_THAT(book(), IsEmpty());

        exchange.clear_requests();
        clear_logs();
        monitor_pass();
        monitor_pass();
        EXPECT_THAT(logs(), Contains(StartsWith("✅ POS CHIUSA (DEBT=0) — era ")));
        EXPECT_THAT(lines_starting("⚠️"), IsEmpty());
        // The market comes back and visits the other exit: nothing is there to fill.
        exchange.move_market(50'000.0);
        monitor_pass();
        exchange.move_market(c.other_exit);
        monitor_pass();
        EXPECT_EQ(exchange.fills().size(), 1u);
        EXPECT_THAT(protective_posts(), IsEmpty());
        EXPECT_THAT(posts_to(kRepay), IsEmpty());
        EXPECT_LE(held("BTC").free + held("BTC").locked, surplus);
        EXPECT_EQ(owed("BTC") + owed("USDC"), 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(ByItsOwnOrder, ExitTest,
                         ::testing::Values(Exit{"ShortByItsTakeProfit", "sell", false, 49'400.0, 50'400.0},
                                           Exit{"ShortByItsStopLoss", "sell", false, 50'400.0, 49'400.0},
                                           Exit{"ShortByItsTakeProfitFeeInBnb", "sell", true, 49'400.0, 50'400.0},
                                           Exit{"ShortByItsStopLossFeeInBnb", "sell", true, 50'400.0, 49'400.0},
                                           Exit{"LongByItsStopLossAtALoss", "buy", false, 49'600.0, 50'600.0},
                                           Exit{"LongByItsTakeProfit", "buy", false, 50'600.0, 49'600.0}),
                         [](const ::testing::TestParamInfo<Exit>& info) { return info.param.name; });

// The OCO is refused: the short's two separate orders both rest (they lock quote). When one of them fills, the
// monitor cancels the other before the market reaches it.
TEST_F(ClosedByItsOwnOrderTest, AShortWithoutItsOcoEndsByOneOrderAndTheOtherIsCancelled) {
    exchange.set_asset("USDC", {.free = 5'000.0});
    exchange.script("POST", kOco, FakeMarginExchange::error(-1013, "OCO orders are not supported for this symbol."), 1);
    engine->_execute_trade("BTCUSDC", "sell");
    const double owed_at_open = owed("BTC");
    ASSERT_GT(owed_at_open, 0.09);
    // Each order buys back what clears the loan: 0.09054 grossed up for the fee, rounded up, one step more.
    EXPECT_THAT(book(), ElementsAre("BUY STOP_LOSS_LIMIT 0.09065000", "BUY TAKE_PROFIT_LIMIT 0.09065000"));
    monitor_pass();

    exchange.move_market(49'400.0);
    ASSERT_EQ(exchange.fills().size(), 1u);
    EXPECT_EQ(exchange.fills()[0].order.type, "TAKE_PROFIT_LIMIT");
    EXPECT_EQ(owed("BTC"), 0.0);
    clear_logs();
    monitor_pass();
    EXPECT_THAT(logs(), Contains("✅ POS CHIUSA (DEBT=0) — era SHORT (SL/TP o manuale)"));
    EXPECT_THAT(book(), IsEmpty());

    exchange.move_market(51'000.0);
    EXPECT_EQ(exchange.fills().size(), 1u);
    EXPECT_LT(held("BTC").free, kDust);
}

class DustTest : public ClosedByItsOwnOrderTest, public ::testing::WithParamInterface<std::string> {};

// A loan worth less than the smallest order: the guard says once that it is too small to protect and sends
// nothing; the next signal of either side clears it with the smallest order and trades.
TEST_P(DustTest, ADustShortIsSaidOnceAndNeverBlocksASignal) {
    const std::string& signal = GetParam();
    {
        exchange.set_asset("BTC", {.borrowed = 0.0000462});
        exchange.set_asset("USDC", {.free = 1'000.0});
        TraderEngineTestAccess::remember_entry(*engine, LastEntry{"BTCUSDC", "sell", 50'000.0, 0.03621}, settings);
        for (int i = 0; i < 3; ++i)
            monitor_pass();
        EXPECT_THAT(lines_starting("⚠️ Posizione troppo piccola da proteggere"),
                    ElementsAre("⚠️ Posizione troppo piccola da proteggere, SL/TP non inviato: valore 3.02400000 < "
                                "minNotional 5.00000000"));
        EXPECT_THAT(lines_starting("🛡️ SL mancante"), IsEmpty());
        EXPECT_THAT(lines_starting("❌"), IsEmpty());
        EXPECT_THAT(protective_posts(), IsEmpty());

        clear_logs();
        exchange.clear_requests();
        engine->_execute_trade("BTCUSDC", signal);
        EXPECT_THAT(logs(),
                    Contains("⚠️ Dust SHORT: debito BTC 0.00004620 sotto l'ordine minimo (0.00010000 BTC) — "
                             "lo chiudo prima del segnale."));
        EXPECT_THAT(logs(),
                    Contains("🔁 Closing SHORT (dust): ordine minimo 0.00010000 BTC, l'eccedenza resta libera."));
        EXPECT_THAT(logs(), Not(Contains(StartsWith("✅ SELL ignorato"))));
        EXPECT_THAT(logs(), Contains(StartsWith("✅ OPEN OK — side=" + to_upper_ascii(signal))));
        ASSERT_GE(posts_to(kOrder).size(), 2u);
        EXPECT_EQ(posts_to(kOrder)[0].param("quantity"), "0.00010000");
        EXPECT_EQ(posts_to(kOrder)[0].param("side"), "BUY");
    }
}

INSTANTIATE_TEST_SUITE_P(NextSignal, DustTest, ::testing::Values("sell", "buy"));

// A long owing less than the smallest order: a buy is not skipped as "already long"; the quote owed is repaid
// and the buy opens. Without automatic repay the user repays, and the trade stops before opening.
TEST_F(ClosedByItsOwnOrderTest, ADustLongIsRepaidBeforeTheBuyOpens) {
    exchange.set_asset("USDC", {.free = 1'000.0, .borrowed = 2.0, .interest = 0.01});
    settings.auto_repay = false;
    engine->_execute_trade("BTCUSDC", "buy");
    EXPECT_THAT(logs(), Contains("⚠️ Non flat dopo close (pos=long) — stop."));
    EXPECT_THAT(posts_to(kOrder), IsEmpty());
    EXPECT_THAT(posts_to(kRepay), IsEmpty());

    settings.auto_repay = true;
    clear_logs();
    engine->_execute_trade("BTCUSDC", "buy");
    EXPECT_THAT(logs(), Contains("⚠️ Dust LONG: BTC 0.00000000 sotto l'ordine minimo (0.00010000 BTC), debito USDC "
                                 "2.01000000 — lo chiudo prima del segnale."));
    EXPECT_THAT(logs(), Not(Contains(StartsWith("✅ BUY ignorato"))));
    ASSERT_EQ(posts_to(kRepay).size(), 1u);
    EXPECT_EQ(posts_to(kRepay)[0].param("amount"), "2.01000000");
    EXPECT_THAT(logs(), Contains("✅ OPEN OK — side=BUY orderId=1001"));
}

// The take-profit stands, the stop-loss was refused: the mail says which one is missing.
TEST_F(ClosedByItsOwnOrderTest, TheMailNamesTheStopLossThatDoesNotStand) {
    pellomar::testing::SmtpPeer peer;
    mail_through(peer);
    engine->enable_trading(true);
    exchange.set_asset("USDC", {.free = 1'000.0});
    exchange.script("POST", kOco, FakeMarginExchange::error(-1013, "OCO orders are not supported for this symbol."));
    exchange.script("POST", kOrder, FakeMarginExchange::error(-2010, "Order would trigger immediately."), -1,
                    [](const RecordedRequest& r) { return r.param("type") == "STOP_LOSS_LIMIT"; });

    engine->_execute_trade("BTCUSDC", "buy");
    EXPECT_THAT(book(), ElementsAre(StartsWith("SELL TAKE_PROFIT_LIMIT ")));
    ASSERT_TRUE(peer.wait_until_disconnected());
    const auto messages = peer.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].body.ends_with(
        "+00:00\n⚠️ Ordine SL (stop-loss) non attivo: posizione non protetta dalle perdite.\n"))
        << messages[0].body;
}

} // namespace
