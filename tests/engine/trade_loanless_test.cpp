// A position that owes nothing is still a position. A long bought without a loan reads flat by its debt, yet a
// second buy leaves it and its protection alone; a sale that borrowed nothing leaves nothing to buy back, and is
// not "protected" by orders that would buy the base again.
#include "scenario_fixture.hpp"

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <vector>

using namespace pellomar;
using namespace pellomar::testing::routes;
using pellomar::testing::kServerError;
using pellomar::testing::RecordedRequest;
using pellomar::testing::ScenarioTest;
using pellomar::testing::SmtpPeer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

const std::string kKeptLong =
    "✅ BUY ignorato: già LONG senza debito (BTC 0.01988010 protetti da ordini SELL sul book).";
const std::string kNothingToBuyBack =
    "ℹ️ SL/TP non inviati: la vendita non ha preso BTC in prestito, nulla da ricomprare.";

class LoanlessTest : public ScenarioTest {
protected:
    // A long bought from 1000 USDC of the user's own: nothing is lent (automatic borrow off, or on with nothing left
    // to lend), so it owes nothing. Its OCO stands and the monitor has passed over it.
    void loanless_long(bool auto_borrow) {
        settings.auto_borrow = auto_borrow;
        if (auto_borrow) {
            exchange.set_max_borrowable("USDC", 0.0);
            exchange.set_max_borrowable("BTC", 0.0);
        }
        exchange.set_asset("USDC", {.free = 1'000.0}, account());
        engine->_execute_trade("BTCUSDC", "buy");
        ASSERT_THAT(logs(), Contains("🟢 OPEN BUY — qty=0.019900 BTC (ALL)"));
        ASSERT_EQ(owed("USDC"), 0.0);
        ASSERT_THAT(book(), ElementsAre("SELL STOP_LOSS_LIMIT 0.01988000", "SELL LIMIT_MAKER 0.01988000"))
            << ::testing::PrintToString(logs());
        monitor_pass();
        clear_logs();
        exchange.clear_requests();
    }

    std::vector<RecordedRequest> cancels() const { return requests("DELETE", kOpenOrders); }
};

// ---- A second buy -------------------------------------------------------------------------------------------

struct SecondBuy {
    std::string name;
    std::string margin_mode;
    bool auto_borrow;
    bool stop_and_start; // trading is stopped and armed again before the buy: the engine's memory is gone
    friend void PrintTo(const SecondBuy& c, std::ostream* os) { *os << c.name; }
};

class SecondBuyTest : public LoanlessTest, public ::testing::WithParamInterface<SecondBuy> {};

// The long's SELL orders rest over its base: the buy is skipped as already long. Nothing is cancelled or bought,
// and the stop-loss still closes the whole long when the market reaches it.
TEST_P(SecondBuyTest, LeavesTheLongAndItsProtectionAlone) {
    const SecondBuy& c = GetParam();
    settings.margin_mode = c.margin_mode;
    loanless_long(c.auto_borrow);
    const std::vector<std::string> protection = book();
    if (c.stop_and_start) {
        engine->enable_trading(false);
        engine->enable_trading(true);
    }

    engine->_execute_trade("BTCUSDC", "buy");
    EXPECT_THAT(logs(), Contains(kKeptLong)) << ::testing::PrintToString(logs());
    EXPECT_THAT(logs(), Not(Contains(StartsWith("🟢 OPEN BUY"))));
    EXPECT_THAT(market_orders(), IsEmpty());
    EXPECT_THAT(cancels(), IsEmpty());
    EXPECT_EQ(book(), protection);

    monitor_pass();
    exchange.move_market(49'600.0);
    EXPECT_THAT(book(), IsEmpty());
    EXPECT_LT(held("BTC").free + held("BTC").locked, 0.00001);
}

INSTANTIATE_TEST_SUITE_P(Loanless, SecondBuyTest,
                         ::testing::Values(SecondBuy{"AutoBorrowOff", "isolated", false, false},
                                           SecondBuy{"AutoBorrowOnNothingLent", "isolated", true, false},
                                           SecondBuy{"AfterStopAndStart", "isolated", false, true},
                                           SecondBuy{"CrossAccount", "cross", false, false}),
                         [](const ::testing::TestParamInfo<SecondBuy>& info) { return info.param.name; });

// Base nothing protects (coins kept as collateral, a long whose orders the user took off) is no position the
// engine keeps: the buy goes on beside it and protects what it bought.
TEST_F(LoanlessTest, BaseThatNothingProtectsDoesNotStopABuy) {
    for (const std::string mode : {"isolated", "cross"}) {
        SCOPED_TRACE(mode);
        settings.margin_mode = mode;
        settings.auto_borrow = false;
        exchange.set_asset("BTC", {.free = 0.02}, account());
        exchange.set_asset("USDC", {.free = 1'000.0}, account());
        exchange.clear_requests();
        clear_logs();

        engine->_execute_trade("BTCUSDC", "buy");
        EXPECT_THAT(logs(), Not(Contains(StartsWith("✅ BUY ignorato"))));
        EXPECT_THAT(market_orders(), ElementsAre("BUY 0.01990000")) << ::testing::PrintToString(logs());
        EXPECT_THAT(book(), ElementsAre("SELL STOP_LOSS_LIMIT 0.01988000", "SELL LIMIT_MAKER 0.01988000"));
    }
}

// With the book unknown the base may be a protected long: the buy is not sent, and nothing is cancelled.
TEST_F(LoanlessTest, AnUnlistedBookSendsNoBuy) {
    loanless_long(false);
    const std::vector<std::string> protection = book();
    exchange.script("GET", kOpenOrders, kServerError, 1);

    engine->_execute_trade("BTCUSDC", "buy");
    EXPECT_THAT(logs(), Contains(StartsWith("⚠️ Ordini aperti non letti, BUY non inviato: HTTP 500")));
    EXPECT_THAT(market_orders(), IsEmpty());
    EXPECT_THAT(cancels(), IsEmpty());
    EXPECT_EQ(book(), protection);
}

// ---- A sale that owes nothing -------------------------------------------------------------------------------

struct LoanlessSale {
    std::string name;
    bool auto_borrow;
    bool base_lent;       // the exchange lends BTC to this account
    bool unread_after;    // the account read right after the sale fails
    bool protected_short; // what the trade then protects: the sale as a short bought back (else nothing)
    friend void PrintTo(const LoanlessSale& c, std::ostream* os) { *os << c.name; }
};

class LoanlessSaleTest : public LoanlessTest, public ::testing::WithParamInterface<LoanlessSale> {};

// The sell signal sells the long's base. What it borrowed, if anything, is what protection buys back: a sale that
// borrowed nothing places no order, and the market then moves both ways without buying the base again.
TEST_P(LoanlessSaleTest, ProtectsOnlyWhatIsOwed) {
    const LoanlessSale& c = GetParam();
    loanless_long(c.auto_borrow);
    if (c.base_lent) exchange.set_max_borrowable("BTC", 0.1);
    if (c.unread_after)
        exchange.after_answering(
            "POST", kOrder, [this] { exchange.script("GET", account_route(), kServerError, 1); }, 1,
            [](const RecordedRequest& r) { return r.param("type") == "MARKET"; });

    engine->_execute_trade("BTCUSDC", "sell");
    ASSERT_THAT(logs(), Contains(StartsWith("✅ OPEN OK — side=SELL"))) << ::testing::PrintToString(logs());
    if (c.protected_short) {
        EXPECT_GT(owed("BTC"), 0.0);
        EXPECT_THAT(protective_posts(), Contains("BUY OCO"));
        EXPECT_THAT(logs(), Not(Contains(kNothingToBuyBack))) << ::testing::PrintToString(logs());
        return;
    }
    EXPECT_EQ(owed("BTC"), 0.0);
    EXPECT_THAT(logs(), Contains(kNothingToBuyBack));
    EXPECT_THAT(protective_posts(), IsEmpty());
    EXPECT_THAT(book(), IsEmpty());

    const double btc_left = held("BTC").free;
    exchange.move_market(49'400.0);
    exchange.move_market(50'400.0);
    monitor_pass();
    EXPECT_THAT(exchange.fills(), IsEmpty());
    EXPECT_EQ(held("BTC").free, btc_left);
    EXPECT_LT(btc_left, 0.0002);
}

INSTANTIATE_TEST_SUITE_P(Loanless, LoanlessSaleTest,
                         ::testing::Values(LoanlessSale{"AutoBorrowOff", false, false, false, false},
                                           LoanlessSale{"AutoBorrowOffAccountUnread", false, false, true, false},
                                           LoanlessSale{"AutoBorrowOnNothingLent", true, false, false, false},
                                           // Nothing says how much was lent: what was sold is bought back.
                                           LoanlessSale{"AutoBorrowOnAccountUnread", true, true, true, true}),
                         [](const ::testing::TestParamInfo<LoanlessSale>& info) { return info.param.name; });

// A sale that owes nothing misses no protection: its mail does not call it unprotected.
TEST_F(LoanlessTest, TheMailOfASaleThatOwesNothingWarnsOfNothing) {
    SmtpPeer peer;
    loanless_long(false);
    mail_through(peer);
    engine->enable_trading(true);

    engine->_execute_trade("BTCUSDC", "sell");
    ASSERT_TRUE(peer.wait_until_disconnected());
    const auto messages = peer.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_THAT(messages[0].body, StartsWith("Azione eseguita: SELL BTCUSDC\n"));
    EXPECT_THAT(messages[0].body, Not(HasSubstr("⚠️")));
}

} // namespace
