// The account changes under the engine while it works (the user repays, sells or borrows by hand, a reading
// fails): the residual repay pays what is owed when it pays, waits for orders that may still close the position,
// and forgets a residue once a new loan stands; borrowing limits size a new position only when they were read
// flat for the same account; a refusal said by the trade is not said again by the monitor; a close finds the
// position turned rather than closed and says nothing of a close.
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
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

namespace {

const std::string kUnknownError = "{\"code\":-1000,\"msg\":\"An unknown error occurred.\"}";
const std::string kResidueSeen = "⚠️ Debito residuo rilevato";
const std::string kResidueRepaid = "✅ Debito residuo saldato. Riparto flat.";

class AccountChangesTest : public ScenarioTest {
protected:
    const BorrowLimits& cached() const { return TraderEngineTestAccess::cached(*engine); }
};

// ---- Residual repay -----------------------------------------------------------------------------------------

struct ResidueCase {
    std::string name;
    std::string margin_mode;
    double btc_held;
    std::string sell_standing; // quantity of a take-profit sell on the book; empty: none
    int changed_after_read;    // account read after which the user changes the account; 0: never
    FakeAsset btc_after;
    FakeAsset usdc_after;
    std::string repaid; // the one REPAY of USDC expected
    friend void PrintTo(const ResidueCase& c, std::ostream* os) { *os << c.name; }
};

class ResidualRepayTest : public AccountChangesTest, public ::testing::WithParamInterface<ResidueCase> {};

// The residue is repaid from the account the position is in, as much as is owed when the repay goes out: an
// order that would sell more than the long holds as it reads now is cancelled first, and the debt is read again
// once no order stands, for a repay by hand may have come in between. The repay clears the debt.
TEST_P(ResidualRepayTest, WhatIsOwedAfterTheOrdersAreGoneIsRepaid) {
    const ResidueCase& c = GetParam();
    settings.margin_mode = c.margin_mode;
    watch_a_long_left_with_a_residue(c.btc_held);
    if (!c.sell_standing.empty())
        exchange.add_open_order(FakeOrder{.side = "SELL",
                                          .type = "LIMIT",
                                          .quantity = c.sell_standing,
                                          .price = "50600.00000000",
                                          .stop_price = ""},
                                account());
    if (c.changed_after_read > 0) {
        const FakeAccount where = account();
        exchange.after_answering(
            "GET", account_route(),
            [this, &c, where] {
                exchange.set_asset("BTC", c.btc_after, where);
                exchange.set_asset("USDC", c.usdc_after, where);
            },
            1, nth(c.changed_after_read));
    }
    monitor_pass();

    EXPECT_THAT(repays(), ElementsAre("USDC " + c.repaid)) << ::testing::PrintToString(logs());
    EXPECT_EQ(owed("USDC"), 0.0);
    EXPECT_THAT(lines_starting(kResidueSeen),
                ElementsAre("⚠️ Debito residuo rilevato — prima≈100.00000000 ora≈4.00000000 | provo REPAY"));
    EXPECT_THAT(logs(), Contains(kResidueRepaid));
    EXPECT_THAT(book(), IsEmpty());
    if (c.sell_standing.empty())
        EXPECT_THAT(lines_starting("⚠️ Ordine"), IsEmpty());
    else
        EXPECT_THAT(lines_starting("⚠️ Ordine"),
                    ElementsAre(AllOf(StartsWith("⚠️ Ordine SELL LIMIT"), EndsWith(": cancellato."))));
}

INSTANTIATE_TEST_SUITE_P(
    Monitor, ResidualRepayTest,
    ::testing::Values(
        // The sell of 0.02 outgrew the 0.01 held; right after the account is read again the user repays 3 of the
        // 4 USDC: 1 is repaid, not the 4 read before the cancel (which the exchange would refuse).
        ResidueCase{"RepaidByHandBeforeTheCancel",
                    "isolated",
                    0.01,
                    "0.02000000",
                    2,
                    {.free = 0.01},
                    {.free = 1'997.0, .borrowed = 1.0},
                    "1.00000000"},
        // The sell of 0.02 fits the 0.02 of the pass's first reading; half of it is sold by hand right after.
        ResidueCase{"SellOutgrownSinceTheFirstReading",
                    "isolated",
                    0.02,
                    "0.02000000",
                    1,
                    {.free = 0.01},
                    {.free = 2'000.0, .borrowed = 4.0},
                    "4.00000000"},
        ResidueCase{"InTheCrossAccount", "cross", 0.01, "", 0, {}, {}, "4.00000000"}),
    [](const ::testing::TestParamInfo<ResidueCase>& info) { return info.param.name; });

// The filters cannot be read while an order stands: whether it outgrew the position is unknown, so the repay is
// put off (said once) and made by the next pass, once the order is cancelled.
TEST_F(AccountChangesTest, ARepayWaitingForUnreadFiltersIsMadeByTheNextPass) {
    watch_a_long_left_with_a_residue(0.01);
    exchange.add_open_order(FakeOrder{
        .side = "SELL", .type = "LIMIT", .quantity = "0.02000000", .price = "50600.00000000", .stop_price = ""});
    exchange.script("GET", kInfo, FakeMarginExchange::error(-1000, "An unknown error occurred.", 500), 1);
    monitor_pass();
    const std::string put_off = "⚠️ Filtri non letti, REPAY rimandato: ";
    EXPECT_THAT(lines_starting("⚠️ Filtri non letti"), ElementsAre(AllOf(StartsWith(put_off), HasSubstr(kInfo))));
    EXPECT_THAT(repays(), IsEmpty());
    EXPECT_THAT(book(), ElementsAre("SELL LIMIT 0.02000000"));
    EXPECT_DOUBLE_EQ(owed("USDC"), 4.0);

    monitor_pass();
    EXPECT_THAT(repays(), ElementsAre("USDC 4.00000000")) << ::testing::PrintToString(logs());
    EXPECT_EQ(owed("USDC"), 0.0);
    EXPECT_THAT(book(), IsEmpty());
    EXPECT_THAT(logs(), Contains(kResidueRepaid));
    EXPECT_THAT(lines_starting("⚠️ Filtri non letti"), ElementsAre(StartsWith(put_off)));
}

// ---- A repay put off, and a new loan ------------------------------------------------------------------------

struct LoanAfterPutOff {
    std::string name;
    double owed; // USDC owed once the user has borrowed again
    bool repaid;
    friend void PrintTo(const LoanAfterPutOff& c, std::ostream* os) { *os << c.name; }
};

class PutOffResidueShareTest : public AccountChangesTest, public ::testing::WithParamInterface<LoanAfterPutOff> {};

// The repay of the 4 USDC left of 100 is put off by a failed listing; the user then borrows again. A debt still
// below a fifth of the 100 is the residue and is repaid; above it, it is a loan of the user's, left alone.
TEST_P(PutOffResidueShareTest, APutOffRepayStandsOnlyWhileTheDebtIsBelowAFifthOfTheDebtBefore) {
    const LoanAfterPutOff& c = GetParam();
    watch_a_long_left_with_a_residue(0.01);
    exchange.script("GET", kOpenOrders, FakeMarginExchange::error(-1000, "An unknown error occurred.", 500), 1);
    monitor_pass();
    ASSERT_THAT(logs(), Contains("⚠️ Ordini aperti non letti, REPAY rimandato: HTTP 500 " + kOpenOrders + " -> " +
                                 kUnknownError));
    ASSERT_THAT(repays(), IsEmpty());

    const double free = 2'000.0 + c.owed - 4.0;
    exchange.set_asset("USDC", {.free = free, .borrowed = c.owed});
    for (int i = 0; i < 3; ++i)
        monitor_pass();

    if (c.repaid) {
        EXPECT_THAT(lines_starting(kResidueSeen),
                    ElementsAre("⚠️ Debito residuo rilevato — prima≈100.00000000 ora≈" + fixed(c.owed, 8) +
                                " | provo REPAY"));
        EXPECT_THAT(repays(), ElementsAre("USDC " + fixed(c.owed, 8)));
        EXPECT_EQ(owed("USDC"), 0.0);
    } else {
        EXPECT_THAT(lines_starting(kResidueSeen), IsEmpty());
        EXPECT_THAT(repays(), IsEmpty());
        EXPECT_DOUBLE_EQ(owed("USDC"), c.owed);
        EXPECT_DOUBLE_EQ(held("USDC").free, free);
    }
}

INSTANTIATE_TEST_SUITE_P(Monitor, PutOffResidueShareTest,
                         ::testing::Values(LoanAfterPutOff{"ThirtyFourPercentIsANewLoan", 34.0, false},
                                           LoanAfterPutOff{"NineteenPercentIsStillTheResidue", 19.0, true}),
                         [](const ::testing::TestParamInfo<LoanAfterPutOff>& info) { return info.param.name; });

// ---- Borrowing limits ---------------------------------------------------------------------------------------

// The five-minute refresh reads the limits beside a long owing 400 of the 500 USDC it may borrow (100 left), and
// then cannot read the account: limits read beside an unknown account are not taken for limits read flat. Once
// the long is closed by hand, a buy reads the limits again and opens at the size the flat account allows.
TEST_F(AccountChangesTest, LimitsRefreshedBesideAnUnreadAccountDoNotSizeTheNextPosition) {
    exchange.set_asset("BTC", {.free = 0.008});
    exchange.set_asset("USDC", {.free = 1'000.0, .borrowed = 400.0});
    exchange.script("GET", kAccount, FakeMarginExchange::error(-1000, "An unknown error occurred.", 500), 1);
    engine->_prefetch_maxborrowable_and_sync("BTCUSDC");
    ASSERT_THAT(lines_starting("⚠️ Portfolio log error: "), SizeIs(1)) << ::testing::PrintToString(logs());
    ASSERT_NEAR(cached().max_quote, 91.0, 1e-9);
    EXPECT_FALSE(cached().read_flat);

    exchange.set_asset("BTC", {});
    exchange.set_asset("USDC", {.free = 1'000.0});
    exchange.clear_requests();
    clear_logs();
    engine->_execute_trade("BTCUSDC", "buy");
    EXPECT_THAT(exchange.requests_to(kLimit), Not(IsEmpty()));
    EXPECT_THAT(lines_starting("📦 maxBorrowable on-demand"), ElementsAre(EndsWith("USDC:455.00")));
    // (1000 + 500 x 0.91) x 0.995 / 50000 = 0.0289545, on the step; not (1000 + 91)'s 0.02171.
    EXPECT_THAT(market_orders(), ElementsAre("BUY 0.02895000")) << ::testing::PrintToString(logs());
    EXPECT_TRUE(cached().read_flat);
}

// Limits read flat for the isolated account are cached; the user switches to cross margin, where the limits
// cannot be read. The buy borrows nothing on the isolated account's limits: it spends the cross account's own
// quote only.
TEST_F(AccountChangesTest, ATradeWhoseLimitsCannotBeReadUsesNoneOfAnotherAccount) {
    exchange.set_asset("USDC", {.free = 1'000.0});
    engine->_prefetch_maxborrowable_and_sync("BTCUSDC");
    ASSERT_TRUE(cached().read_flat);
    ASSERT_NEAR(cached().max_quote, 455.0, 1e-9);

    settings.margin_mode = "cross";
    exchange.set_asset("USDC", {.free = 1'000.0}, FakeAccount::cross);
    exchange.script("GET", kLimit, FakeMarginExchange::error(-1000, "An unknown error occurred.", 500));
    clear_logs();
    engine->_execute_trade("BTCUSDC", "buy");
    EXPECT_THAT(lines_starting("⚠️ maxBorrowable on-demand FAIL — "), SizeIs(1));
    // 1000 x 0.995 / 50000.
    EXPECT_THAT(market_orders(), ElementsAre("BUY 0.01990000")) << ::testing::PrintToString(logs());
    EXPECT_THAT(logs(), Contains(StartsWith("✅ OPEN OK — side=BUY")));
    EXPECT_EQ(owed("USDC"), 0.0);
}

// ---- What was said, and what was not ------------------------------------------------------------------------

// A sell opens a short of 0.00018 BTC, 0.0001 of it the account's own and 0.00008 borrowed: 0.0001 buys the
// loan back, worth 5.04 at the stop-loss and 4.94 at the take-profit, below the smallest order of 5. The trade
// says the take-profit is too small; the monitor's checks of the same short do not say it again.
TEST_F(AccountChangesTest, ARefusalTheTradeSaidIsNotSaidAgainByTheMonitor) {
    const std::string too_small =
        "⚠️ Posizione troppo piccola da proteggere, TP non inviato: valore 4.94000000 < minNotional 5.00000000";
    exchange.set_max_borrowable("BTC", 0.000095);
    exchange.set_asset("BTC", {.free = 0.0001});
    exchange.set_asset("USDC", {.free = 100.0});
    engine->_execute_trade("BTCUSDC", "sell");
    ASSERT_THAT(market_orders(), ElementsAre("SELL 0.00018000")) << ::testing::PrintToString(logs());
    ASSERT_DOUBLE_EQ(owed("BTC"), 0.00008);
    ASSERT_THAT(lines_starting("⚠️ Posizione troppo piccola"), ElementsAre(too_small));
    ASSERT_THAT(book(), ElementsAre("BUY STOP_LOSS_LIMIT 0.00010000"));

    for (int i = 0; i < 3; ++i)
        monitor_pass();
    EXPECT_THAT(lines_starting("⚠️ Posizione troppo piccola"), ElementsAre(too_small));
    EXPECT_THAT(book(), ElementsAre("BUY STOP_LOSS_LIMIT 0.00010000"));
    EXPECT_THAT(lines_starting("❌"), IsEmpty());
}

struct TurnedByHand {
    std::string name;
    FakeAsset btc;
    FakeAsset usdc;
    std::string signal; // against the position
    FakeAsset btc_turned;
    FakeAsset usdc_turned;
    std::string turned; // the position as read after the cancel
    friend void PrintTo(const TurnedByHand& c, std::ostream* os) { *os << c.name; }
};

class TurnedBeforeTheCloseTest : public AccountChangesTest, public ::testing::WithParamInterface<TurnedByHand> {};

// The user turns the position by hand while the trade cancels its orders: there is nothing of the old position
// to close, but it did not close either. No close is reported, nothing is traded, and the trade stops on the
// position it finds.
TEST_P(TurnedBeforeTheCloseTest, ATurnedPositionIsNotReportedClosed) {
    const TurnedByHand& c = GetParam();
    exchange.set_asset("BTC", c.btc);
    exchange.set_asset("USDC", c.usdc);
    exchange.after_answering("DELETE", kOpenOrders, [this, &c] {
        exchange.set_asset("BTC", c.btc_turned);
        exchange.set_asset("USDC", c.usdc_turned);
    });
    engine->_execute_trade("BTCUSDC", c.signal);

    EXPECT_THAT(lines_starting("✅ Nulla da chiudere"), IsEmpty()) << ::testing::PrintToString(logs());
    EXPECT_THAT(logs(), Contains("⚠️ Non flat dopo close (pos=" + c.turned + ") — stop."));
    EXPECT_THAT(market_orders(), IsEmpty());
    EXPECT_DOUBLE_EQ(owed("BTC"), c.btc_turned.borrowed);
    EXPECT_DOUBLE_EQ(owed("USDC"), c.usdc_turned.borrowed);
}

INSTANTIATE_TEST_SUITE_P(Trade, TurnedBeforeTheCloseTest,
                         ::testing::Values(TurnedByHand{"LongTurnedShort",
                                                        {.free = 0.02},
                                                        {.borrowed = 500.0},
                                                        "sell",
                                                        {.borrowed = 0.01},
                                                        {.free = 1'500.0},
                                                        "short"},
                                           TurnedByHand{"ShortTurnedLong",
                                                        {.borrowed = 0.02},
                                                        {.free = 2'000.0},
                                                        "buy",
                                                        {.free = 0.01},
                                                        {.borrowed = 100.0},
                                                        "long"}),
                         [](const ::testing::TestParamInfo<TurnedByHand>& info) { return info.param.name; });

} // namespace
