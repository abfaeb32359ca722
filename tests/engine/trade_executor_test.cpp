/*
 * Drives whole trades through _execute_trade against the fake exchange and checks what leaves the
 * engine and what it remembers. A test sets balances, price, filters and scripted failures, runs a
 * signal, then compares the requests in order, the order parameters and the log lines. A trade
 * reads the ticker and account, closes an opposite position, cancels resting orders, rereads the
 * account, sizes the new position and, if percentages are set, places protective orders. Exchange,
 * settings, clock and engine are shared by the cases of a loop, so a loop must undo what one case
 * would leave to the next.
 */
#include "common/number_text.hpp"
#include "support/smtp_peer.hpp"
#include "trade_fixture.hpp"

#include <gmock/gmock.h>

#include <functional>

using namespace pellomar;
using namespace pellomar::testing::routes;
using pellomar::testing::FakeAccount;
using pellomar::testing::FakeAsset;
using pellomar::testing::FakeMarginExchange;
using pellomar::testing::FakeResponse;
using pellomar::testing::RecordedRequest;
using pellomar::testing::TradeFixture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A BTCUSDC account at a price of 50000 with borrowing limits of 0.1 BTC and 500 USDC (9 % kept back).
class ExecutorTest : public TradeFixture {
protected:
    void SetUp() override {
        TradeFixture::SetUp();
        btcusdc_at_50000();
    }

    // Writes both assets, so a loop case starts without the holdings or the debt of the case
    // before it.
    void flat(double free_usdc) {
        exchange.set_asset("USDC", {.free = free_usdc});
        exchange.set_asset("BTC", {});
    }
    // Bought 0.05 BTC with 1000 USDC borrowed.
    void long_position() {
        // The debt in USDC is what makes this a long. The holding is worth 2500, so the equity is
        // 2500 - 1000 = 1500 USDC, the est_eq expected in the portfolio lines.
        exchange.set_asset("BTC", {.free = 0.05});
        exchange.set_asset("USDC", {.borrowed = 1000.0});
    }
    // Sold 0.01 BTC borrowed (plus interest) for 500 USDC, with 100 USDC of its own.
    void short_position(double interest = 0.0) {
        // The debt in BTC is what makes this a short. Interest is part of what has to be bought
        // back, so a close must cover borrowed plus interest and not the borrowed amount alone.
        exchange.set_asset("BTC", {.borrowed = 0.01, .interest = interest});
        exchange.set_asset("USDC", {.free = 600.0});
    }

    // Compares the start of a line only, so a caller can leave out an ending such as the order id.
    bool logged_starting(const std::string& prefix) const {
        for (const auto& line : logs())
            if (line.starts_with(prefix)) return true;
        return false;
    }

    static std::string portfolio(const std::string& tag, const std::string& rest) {
        return "📊 " + tag + " Portfolio BTCUSDC — " + rest;
    }
};

const std::string kSync = "⏱️ Time sync OK (cache 5m).";
// The limits after the 9 % kept back: 0.1 x 0.91 = 0.091 BTC and 500 x 0.91 = 455 USDC. The
// quantities expected below are sized with these reduced figures, not with what the exchange
// reports.
const std::string kLimits = "📦 maxBorrowable on-demand (safety -9.00%) — BTC:0.091000  USDC:455.00";

TEST_F(ExecutorTest, BuyWhileFlatOpensWithAllFundsAndNoClose) {
    flat(1000.0);
    engine->_execute_trade("BTCUSDC", "buy");

    // The order matters as much as the set of requests. Resting orders are cancelled before the
    // account is reread, and the borrowing limits are asked for after that reread, so the size
    // rests on balances that no cancelled order still locks. The symbol filters are first needed
    // for the opening quantity here, because there is nothing to close.
    EXPECT_THAT(exchange.request_lines(),
                ElementsAre("GET /api/v3/time", "GET /api/v3/ticker/price", "GET " + kAccount, "GET " + kAccount,
                            "DELETE /sapi/v1/margin/openOrders", "GET " + kAccount, "GET " + kAccount,
                            "GET /sapi/v1/margin/maxBorrowable", "GET /sapi/v1/margin/maxBorrowable",
                            "GET /api/v3/exchangeInfo", "POST " + kOrder, "GET " + kAccount));
    // (1000 free + 455 borrowable) x 0.995 / 50000, floored to the step of 0.00001.
    ASSERT_EQ(posts_to(kOrder).size(), 1u);
    EXPECT_EQ(order_params(posts_to(kOrder)[0]), (Pairs{{"symbol", "BTCUSDC"},
                                                        {"side", "BUY"},
                                                        {"type", "MARKET"},
                                                        {"quantity", "0.02895000"},
                                                        {"sideEffectType", "AUTO_BORROW_REPAY"},
                                                        {"isIsolated", "TRUE"}}));
    const std::string flat_line = "pos=FLAT price=50000.00000000 | free: BTC 0.000000 USDC 1000.00 | debt: BTC "
                                  "0.000000 USDC 0.00 | est_eq: 1000.00 USDC";
    // Before and AfterClose carry the same figures, as the second snapshot is logged even when no
    // close was needed. After the fill the debt is 0.02895 x 50000 - 1000 = 447.50 USDC, and the
    // equity is still 1447.50 - 447.50 = 1000.
    EXPECT_THAT(logs(), ElementsAre(kSync, portfolio("Before", flat_line), portfolio("AfterClose", flat_line), kLimits,
                                    "🟢 OPEN BUY — qty=0.028950 BTC (ALL)", "✅ OPEN OK — side=BUY orderId=1001",
                                    portfolio("AfterOpen", "pos=LONG price=50000.00000000 | free: BTC 0.028950 USDC "
                                                           "0.00 | debt: BTC 0.000000 USDC 447.50 | est_eq: "
                                                           "1000.00 USDC")));
    // The pause belongs to a close; a trade that starts flat goes straight on.
    EXPECT_EQ(clock->slept(), 0.0);

    const UiState state = engine->get_ui_state();
    EXPECT_EQ(state.last_action, "OPEN BUY");
    EXPECT_EQ(state.symbol, "BTCUSDC");
    // The remembered entry keeps the signal's lower-case side, while the order sent carries BUY.
    EXPECT_EQ(TraderEngineTestAccess::last_entry(*engine).symbol, "BTCUSDC");
    EXPECT_EQ(TraderEngineTestAccess::last_entry(*engine).side, "buy");
    EXPECT_DOUBLE_EQ(TraderEngineTestAccess::last_entry(*engine).qty, 0.02895);
    EXPECT_DOUBLE_EQ(TraderEngineTestAccess::last_entry(*engine).entry, 50'000.0);
}

TEST_F(ExecutorTest, SellWhileLongClosesPausesRechecksAndOpensShort) {
    long_position();
    engine->_execute_trade("BTCUSDC", "sell");

    // With a position to close, the filters are needed earlier, for the closing quantity, and the
    // opening order reuses them: exchangeInfo appears once for two orders. The account is read
    // again between the cancel and the close, then twice after the close, before the limits are
    // asked for.
    EXPECT_THAT(exchange.request_lines(),
                ElementsAre("GET /api/v3/time", "GET /api/v3/ticker/price", "GET " + kAccount, "GET " + kAccount,
                            "GET /api/v3/exchangeInfo", "DELETE /sapi/v1/margin/openOrders", "GET " + kAccount,
                            "POST " + kOrder, "GET " + kAccount, "GET " + kAccount, "GET /sapi/v1/margin/maxBorrowable",
                            "GET /sapi/v1/margin/maxBorrowable", "POST " + kOrder, "GET " + kAccount));
    const auto orders = posts_to(kOrder);
    ASSERT_EQ(orders.size(), 2u);
    // Close: 0.05 x 0.999 with the proceeds repaying the quote debt.
    EXPECT_EQ(order_params(orders[0]), (Pairs{{"symbol", "BTCUSDC"},
                                              {"side", "SELL"},
                                              {"type", "MARKET"},
                                              {"quantity", "0.04995000"},
                                              {"sideEffectType", "AUTO_REPAY"},
                                              {"isIsolated", "TRUE"}}));
    // Open: (0.00005 left + 0.091 borrowable) x 0.995, floored.
    EXPECT_EQ(order_params(orders[1]), (Pairs{{"symbol", "BTCUSDC"},
                                              {"side", "SELL"},
                                              {"type", "MARKET"},
                                              {"quantity", "0.09059000"},
                                              {"sideEffectType", "AUTO_BORROW_REPAY"},
                                              {"isIsolated", "TRUE"}}));
    // The pause sits between the close and the recheck.
    const auto requests = exchange.requests();
    // Request 7 is the closing order and request 8 the first account read after it. Timestamps are
    // in milliseconds, so the 600 between them is the whole 0.6 s slept; the total alone would not
    // show where the pause fell.
    EXPECT_EQ(std::stoll(requests[8].param("timestamp")) - std::stoll(requests[7].param("timestamp")), 600);
    EXPECT_DOUBLE_EQ(clock->slept(), 0.6);

    // The close brings 0.04995 x 50000 = 2497.50 USDC, of which 1000 repays the loan and 1497.50
    // stays. The open sells 0.09059 BTC for 4529.50, giving 6027.00 USDC, and borrows 0.09059 -
    // 0.00005 = 0.09054 BTC. The equity is 6027 - 4527 = 1500, the same in the three snapshots,
    // since no fee is charged here.
    EXPECT_THAT(logs(),
                ElementsAre(kSync,
                            portfolio("Before", "pos=LONG price=50000.00000000 | free: BTC 0.050000 USDC 0.00 | debt: "
                                                "BTC 0.000000 USDC 1000.00 | est_eq: 1500.00 USDC"),
                            "🔁 Closing LONG...", "✅ CLOSE LONG OK — orderId=1001",
                            portfolio("AfterClose", "pos=FLAT price=50000.00000000 | free: BTC 0.000050 USDC 1497.50 | "
                                                    "debt: BTC 0.000000 USDC 0.00 | est_eq: 1500.00 USDC"),
                            kLimits, "🔴 OPEN SELL — qty=0.090590 BTC (ALL)", "✅ OPEN OK — side=SELL orderId=1002",
                            portfolio("AfterOpen", "pos=SHORT price=50000.00000000 | free: BTC 0.000000 USDC 6027.00 | "
                                                   "debt: BTC 0.090540 USDC 0.00 | est_eq: 1500.00 USDC")));
    EXPECT_EQ(engine->get_ui_state().last_action, "OPEN SELL");
}

// A close keeps a margin of 0.1 % on the side that suits it: a long sells 0.999 of what it holds,
// a short buys 1.001 of what it owes. The rounding to the step goes the same way, down for the
// sale and up for the purchase.
TEST_F(ExecutorTest, CloseQuantityGoesOnTheStepTheExchangeEnforces) {
    const struct {
        std::string name;
        std::function<void()> setup;
        std::string step;
        std::string signal;
        std::string close_side;
        std::string close_qty;
    } cases[] = {
        // 0.0123456 x 0.999 = 0.0123332544: down to the step, never more than is held.
        {"long",
         [&] {
             exchange.set_asset("BTC", {.free = 0.0123456});
             exchange.set_asset("USDC", {.borrowed = 300.0});
         },
         "0.00001000", "sell", "SELL", "0.01233000"},
        // (0.01 + 0.0000037 interest) x 1.001 = 0.0100137037: up to the step, so the whole debt is bought back.
        {"short", [&] { short_position(0.0000037); }, "0.00001000", "buy", "BUY", "0.01002000"},
        // Without a usable step the quantity stays as computed.
        {"long, no step",
         [&] {
             exchange.set_asset("BTC", {.free = 0.0123456});
             exchange.set_asset("USDC", {.borrowed = 300.0});
         },
         "", "sell", "SELL", "0.01233325"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exchange.clear_requests();
        clear_logs();
        // The empty step comes with an empty minimum quantity, so that case has no quantity rule
        // left. Its 0.0123332544 is then cut only by the eight decimals a quantity is written
        // with: 0.01233325.
        exchange.set_filters(c.step, "0.01000000", c.step.empty() ? "" : "0.00001000");
        c.setup();
        // A new engine for each case, so that nothing the previous one has kept, such as symbol
        // filters already read, decides the rounding under the new step.
        engine = build_engine();
        engine->_execute_trade("BTCUSDC", c.signal);

        const auto orders = posts_to(kOrder);
        // The close and the open go to the same route: the first order is the close under test,
        // the second the position opened after it.
        ASSERT_EQ(orders.size(), 2u) << ::testing::PrintToString(logs());
        EXPECT_EQ(orders[0].param("side"), c.close_side);
        EXPECT_EQ(orders[0].param("quantity"), c.close_qty);
        EXPECT_FALSE(logged_starting("❌"));
        // The close left the account flat, so the new position opened.
        EXPECT_TRUE(logged_starting("✅ OPEN OK — side=" + to_upper_ascii(c.signal)));
    }
}

// Debt in the quote asset counts as long and debt in the base asset as short, and a signal the
// same way ends the trade before the cancel. Protective orders resting for the position therefore
// stay on the book.
TEST_F(ExecutorTest, SignalInTheDirectionHeldChangesNothing) {
    const struct {
        std::function<void()> setup;
        std::string signal;
        std::string line;
    } cases[] = {
        {[&] { long_position(); }, "buy", "✅ BUY ignorato: già LONG (debito quote presente)."},
        {[&] { short_position(); }, "sell", "✅ SELL ignorato: già SHORT (debito base presente)."},
    };
    for (const auto& c : cases) {
        c.setup();
        exchange.clear_requests();
        clear_logs();
        engine->_execute_trade("BTCUSDC", c.signal);
        EXPECT_EQ(logs().back(), c.line);
        for (const auto& line : exchange.request_lines()) {
            EXPECT_THAT(line, StartsWith("GET ")); // no cancel, no order
        }
        // The initial value: an ignored signal does not count as an action, so the state shown to
        // the user is not overwritten.
        EXPECT_EQ(engine->get_ui_state().last_action, "-");
    }
}

// An opposite position is opened only from a flat account. In the first case the close itself
// fails, so no order is sent. In the second the close is filled but brings only 499.50 USDC
// against 1000 owed; about 500.50 stay borrowed, the recheck still reads a long, and the opening
// sale is withheld.
TEST_F(ExecutorTest, PositionLeftAfterTheCloseStopsTheTrade) {
    const struct {
        std::string name;
        std::function<void()> setup;
        std::string signal;
        std::size_t orders;
        std::string line;
    } cases[] = {
        // Nothing to sell: its quote debt is repaid instead, and there is no quote to repay it with.
        {"long without base",
         [&] {
             exchange.set_asset("BTC", {});
             exchange.set_asset("USDC", {.borrowed = 1000.0});
         },
         "sell", 0,
         "❌ Close FAIL: HTTP 400 /sapi/v1/margin/borrow-repay -> {\"code\":-3041,\"msg\":\"Balance is not enough\"}"},
        // The proceeds (0.00999 x 50000) cannot repay a debt of 1000.
        {"debt above proceeds",
         [&] {
             exchange.set_asset("BTC", {.free = 0.01});
             exchange.set_asset("USDC", {.borrowed = 1000.0});
         },
         "sell", 1, "⚠️ Non flat dopo close (pos=long) — stop."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        exchange.clear_requests();
        clear_logs();
        engine->_execute_trade("BTCUSDC", c.signal);
        EXPECT_EQ(logs().back(), c.line);
        // Counts the orders on the route shared by close and open: a second one would mean that a
        // position was opened on top of the old one.
        EXPECT_EQ(posts_to(kOrder).size(), c.orders);
    }
}

// The cases build on one another, as settings and exchange are not reset between them. Borrowing
// switched off by the first stays off, and the price of zero set by the second is still in force
// in the third. A case added after them has to set its own price.
TEST_F(ExecutorTest, QuantityBelowTheRulesIsNotSent) {
    const struct {
        std::string name;
        std::function<void()> setup;
        std::string signal;
        std::string line;
    } cases[] = {
        {"no funds, no borrowing",
         [&] {
             flat(0.0);
             settings.auto_borrow = false;
         },
         "buy", "❌ BUY: qty troppo piccola per MARKET"},
        {"price zero",
         [&] {
             flat(1000.0);
             exchange.set_price(0.0);
         },
         "buy", "❌ BUY: qty troppo piccola per MARKET"},
        {"below minQty",
         [&] {
             // 0.0004 x 0.995 = 0.000398, which the step floors to 0.00039, below the minimum of
             // 0.001. With borrowing on, the 0.091 BTC available would lift the quantity over that
             // minimum and the case would test nothing.
             exchange.set_asset("BTC", {.free = 0.0004});
             exchange.set_filters("0.00001000", "0.01000000", "0.00100000");
             settings.auto_borrow = false;
         },
         "sell", "❌ SELL: qty troppo piccola per MARKET"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        exchange.clear_requests();
        clear_logs();
        engine->_execute_trade("BTCUSDC", c.signal);
        EXPECT_EQ(logs().back(), c.line);
        EXPECT_TRUE(posts_to(kOrder).empty());
    }
}

TEST_F(ExecutorTest, WithoutFiltersTheOpenGoesOutUnroundedAndProtectionIsReported) {
    flat(1000.0);
    exchange.set_max_borrowable("USDC", 0.0);
    // At 50000 the quantity would be 995 / 50000 = 0.0199, which lies on the usual step anyway. A
    // price of 30000 gives a quotient that does not end, so a rounding applied by mistake would
    // show.
    exchange.set_price(30'000.0);
    exchange.set_filters("", "", ""); // the fake accepts any quantity
    exchange.script("GET", "/api/v3/exchangeInfo", FakeResponse{503, "busy", "text/plain", {}, 0.0});
    settings.sl_pct = 1.0;
    engine->_execute_trade("BTCUSDC", "buy");

    // 995 / 30000 = 0.0331666…, no step and no minimum applied.
    ASSERT_EQ(posts_to(kOrder).size(), 1u);
    EXPECT_EQ(posts_to(kOrder)[0].param("quantity"), "0.03316667");
    EXPECT_TRUE(logged_starting("✅ OPEN OK — side=BUY"));
    // The protective block needs the filters and reports that it could not have them.
    EXPECT_THAT(logs().back(), StartsWith("⚠️ SL/TP non piazzati: "));
    // The failed lookup is not kept: the opening order asks once and goes on without the filters,
    // then the protective block asks again.
    EXPECT_EQ(exchange.requests_to("/api/v3/exchangeInfo").size(), 2u);
}

// The opening line is logged before the order is sent, so it stands in the log for a refused order
// too; only the line after it tells the outcome.
TEST_F(ExecutorTest, RejectedOpenIsLoggedAfterItsOpenLine) {
    flat(1000.0);
    settings.email_enabled = true; // no mail for a trade that opened nothing
    exchange.script("POST", kOrder, FakeMarginExchange::error(-2010, "Account has insufficient balance."));
    engine->_execute_trade("BTCUSDC", "buy");

    const auto lines = logs();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "🟢 OPEN BUY — qty=0.028950 BTC (ALL)");
    EXPECT_EQ(lines.back(), "❌ OPEN FAIL: HTTP 400 /sapi/v1/margin/order -> "
                            "{\"code\":-2010,\"msg\":\"Account has insufficient balance.\"}");
    EXPECT_EQ(engine->get_ui_state().last_action, "-");
    // The entry is remembered once the exchange has accepted the order. After a refusal it stays
    // unset, so no later step can take the refused quantity for a position.
    EXPECT_FALSE(TraderEngineTestAccess::last_entry(*engine).symbol.has_value());
}

// Each case breaks one step of the trade, in the order the steps run, and the last request shows
// that the trade ended there. The signal is a buy throughout, so the case that has to fail in the
// close replaces the flat account with a short.
TEST_F(ExecutorTest, EarlyFailuresStopTheTradeWithTheirLine) {
    const struct {
        std::string name;
        std::function<void()> setup;
        std::string line;
        std::string last_request; // nothing after it was sent
    } cases[] = {
        {"no secret", [&] { settings.api_secret.clear(); }, "❌ Trade: API/Secret mancanti.", ""},
        {"ticker",
         [&] {
             exchange.script("GET", "/api/v3/ticker/price", FakeResponse{500, "down", "text/plain", {}, 0.0});
         },
         "❌ Trade: ticker fail ", "GET /api/v3/ticker/price"},
        {"position",
         [&] {
             exchange.script("GET", kAccount, FakeResponse{500, "down", "text/plain", {}, 0.0});
         },
         "❌ Trade: read position fail HTTP 500 /sapi/v1/margin/isolated/account -> down", "GET " + kAccount},
        {"close",
         [&] {
             short_position();
             exchange.script("POST", kOrder, FakeMarginExchange::error(-1013, "Filter failure: LOT_SIZE"));
         },
         "❌ Close FAIL: HTTP 400 /sapi/v1/margin/order -> {\"code\":-1013,\"msg\":\"Filter failure: LOT_SIZE\"}",
         "POST " + kOrder},
        {"recheck",
         [&] {
             // The third account read is the recheck after the close.
             auto reads = std::make_shared<int>(0);
             // The matcher counts the account reads and accepts the third alone: the first two
             // come before the cancel and must succeed for the trade to get this far. The counter
             // is held by a shared pointer, so copies of the matcher go on with the same count.
             exchange.script("GET", kAccount, FakeResponse{502, "gateway", "text/plain", {}, 0.0}, 1,
                             [reads](const RecordedRequest&) { return ++*reads == 3; });
         },
         "❌ Recheck fail: HTTP 502 /sapi/v1/margin/isolated/account -> gateway", "GET " + kAccount},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flat(1000.0);
        c.setup();
        exchange.clear_requests();
        clear_logs();
        engine->_execute_trade("BTCUSDC", "buy");
        EXPECT_THAT(logs().back(), StartsWith(c.line));
        const auto lines = exchange.request_lines();
        if (c.last_request.empty())
            EXPECT_TRUE(lines.empty());
        else
            EXPECT_EQ(lines.back(), c.last_request);
        EXPECT_TRUE(posts_to(kOrder).size() <= 1u); // at most the failed close
        // A script left unused or a secret left empty would end the next case at an earlier step
        // than the one it is about.
        exchange.clear_scripts();
        settings.api_secret = "test-secret";
    }
}

// Prices are rounded down for a long and up for a short. For the long, 10 x 0.992 = 9.92 becomes
// 9.90 and 10 x 1.012 = 10.12 becomes 10.10. For the short, 10.08 becomes 10.10 and 9.88 becomes
// 9.90. Either way the stop moves away from the entry and the target moves closer to it. The
// long's quantity is (100 + 455) x 0.995 / 10 = 55.2225, floored to 55.22.
TEST_F(ExecutorTest, ProtectivePricesGoOnTheTickAgainstThePosition) {
    // 0.8 % and 1.2 % of a price of 10 on a tick of 0.05.
    settings.sl_pct = 0.8;
    settings.tp_pct = 1.2;
    exchange.set_price(10.0);
    exchange.set_filters("0.01000000", "0.05000000", "0.01000000");
    const struct {
        std::string signal;
        std::function<void()> setup;
        Pairs oco;
        std::string line;
    } cases[] = {
        {"buy",
         [&] { flat(100.0); },
         {{"symbol", "BTCUSDC"},
          {"side", "SELL"},
          {"quantity", "55.22000000"},
          {"price", "10.10000000"},
          {"stopPrice", "9.90000000"},
          {"stopLimitPrice", "9.90000000"},
          {"stopLimitTimeInForce", "GTC"},
          {"sideEffectType", "AUTO_REPAY"},
          {"isIsolated", "TRUE"}},
         "🛡️🎯 OCO SL/TP: SL=9.90000000 TP=10.10000000"},
        {"sell",
         [&] {
             // Quote of its own beside the sale's proceeds: a protective BUY locks quantity x stop price.
             exchange.set_asset("BTC", {.free = 5.0});
             exchange.set_asset("USDC", {.free = 10.0});
         },
         // 5.06 sold, 0.06 of it borrowed: the buy-back clears the loan, 0.06 grossed up for the fee, rounded
         // up to the step, and one step more.
         {{"symbol", "BTCUSDC"},
          {"side", "BUY"},
          {"quantity", "0.08000000"},
          {"price", "9.90000000"},
          {"stopPrice", "10.10000000"},
          {"stopLimitPrice", "10.10000000"},
          {"stopLimitTimeInForce", "GTC"},
          {"sideEffectType", "AUTO_REPAY"},
          {"isIsolated", "TRUE"}},
         "🛡️🎯 OCO SL/TP: SL=10.10000000 TP=9.90000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        // Switched off at the end of the previous round, where the second trade must find nothing
        // to open with. The sell case needs it on, because its buy-back is sized by the 0.06 BTC
        // borrowed.
        settings.auto_borrow = true;
        c.setup();
        exchange.clear_requests();
        clear_logs();
        engine->_execute_trade("BTCUSDC", c.signal);
        ASSERT_EQ(posts_to(kOco).size(), 1u) << ::testing::PrintToString(logs());
        EXPECT_EQ(order_params(posts_to(kOco)[0]), c.oco);
        EXPECT_EQ(logs().back(), c.line);
        // Both legs rest on the book.
        ASSERT_EQ(exchange.open_orders().size(), 2u);
        EXPECT_EQ(exchange.open_orders()[1].type, "LIMIT_MAKER");
        // The next trade cancels them first, even one that then has nothing to open with.
        exchange.set_asset("BTC", {});
        exchange.set_asset("USDC", {});
        settings.auto_borrow = false;
        engine->_execute_trade("BTCUSDC", c.signal);
        // The cancel does not depend on the new order: legs left from the old position would
        // otherwise still fill after the signal has replaced it.
        EXPECT_TRUE(exchange.open_orders().empty());
    }
}

// Two separate orders each lock the whole quantity, so the exchange takes the first and refuses the second
// for want of balance; each refusal says so.
TEST_F(ExecutorTest, RejectedOcoFallsBackToTwoSeparateOrders) {
    // A refused pair does not leave the position bare: the engine sends a stop-loss and then a
    // take-profit as orders of their own. The prices are 50000 x 0.992 = 49600 and 50000 x 1.012 =
    // 50600, which already lie on the tick.
    flat(1000.0);
    settings.sl_pct = 0.8;
    settings.tp_pct = 1.2;
    exchange.script("POST", kOco, FakeMarginExchange::error(-1013, "OCO orders are not supported for this symbol"));
    engine->_execute_trade("BTCUSDC", "buy");

    // 0.02895 / 0.00001 comes out just below 2895 in double precision, so the step floor, which has no
    // tolerance, protects one step less than was bought.
    EXPECT_EQ(
        orders_sent(),
        (Pairs{{"MARKET", "0.02895000"}, {"STOP_LOSS_LIMIT", "0.02894000"}, {"TAKE_PROFIT_LIMIT", "0.02894000"}}));
    const auto orders = posts_to(kOrder);
    EXPECT_EQ(order_params(orders[1]), (Pairs{{"symbol", "BTCUSDC"},
                                              {"side", "SELL"},
                                              {"type", "STOP_LOSS_LIMIT"},
                                              {"timeInForce", "GTC"},
                                              {"quantity", "0.02894000"},
                                              {"price", "49600.00000000"},
                                              {"stopPrice", "49600.00000000"},
                                              {"sideEffectType", "AUTO_REPAY"},
                                              {"isIsolated", "TRUE"}}));
    EXPECT_EQ(orders[2].param("price"), "50600.00000000");
    const auto lines = logs();
    // The line with the price is logged before its order is sent, and a failure follows it. The
    // stop-loss has no failure line because it was accepted. It locks 0.02894 BTC of the 0.02895
    // bought, which leaves 0.00001 for the take-profit.
    EXPECT_THAT(std::vector<std::string>(lines.end() - 4, lines.end()),
                ElementsAre("❌ OCO SL/TP FAIL: HTTP 400 /sapi/v1/margin/order/oco -> "
                            "{\"code\":-1013,\"msg\":\"OCO orders are not supported for this symbol\"}",
                            "🛡️ SL: 49600.00000000", "🎯 TP: 50600.00000000",
                            "❌ TP FAIL: HTTP 400 /sapi/v1/margin/order -> "
                            "{\"code\":-2010,\"msg\":\"Account has insufficient balance for requested action.\"}"));
    ASSERT_EQ(exchange.open_orders().size(), 1u);
    EXPECT_EQ(exchange.open_orders()[0].type, "STOP_LOSS_LIMIT");
}

// The failure of the stop-loss must not keep the take-profit from being tried, since either one
// alone still covers one side of the market.
TEST_F(ExecutorTest, FailingSeparateOrdersAreTriedBothAndEachSaysWhy) {
    flat(1000.0);
    settings.sl_pct = 0.8;
    settings.tp_pct = 1.2;
    exchange.script("POST", kOco, FakeResponse{500, "oops", "text/plain", {}, 0.0});
    // The matcher lets the opening MARKET order through, as it uses the same route, and the count
    // of -1 keeps the failure in force for both protective orders.
    exchange.script("POST", kOrder, FakeResponse{500, "oops", "text/plain", {}, 0.0}, -1,
                    [](const RecordedRequest& r) { return r.param("type") != "MARKET"; });
    engine->_execute_trade("BTCUSDC", "buy");

    EXPECT_EQ(
        orders_sent(),
        (Pairs{{"MARKET", "0.02895000"}, {"STOP_LOSS_LIMIT", "0.02894000"}, {"TAKE_PROFIT_LIMIT", "0.02894000"}}));
    const auto lines = logs();
    EXPECT_THAT(std::vector<std::string>(lines.end() - 5, lines.end()),
                ElementsAre("❌ OCO SL/TP FAIL: HTTP 500 /sapi/v1/margin/order/oco -> oops",
                            "🛡️ SL: 49600.00000000", "❌ SL FAIL: HTTP 500 /sapi/v1/margin/order -> oops",
                            "🎯 TP: 50600.00000000", "❌ TP FAIL: HTTP 500 /sapi/v1/margin/order -> oops"));
}

// A percentage of zero switches its leg off. With one leg left there is nothing to pair, so the
// order goes to the plain order route and the OCO route stays unused.
TEST_F(ExecutorTest, OneProtectivePercentagePlacesOneOrder) {
    const struct {
        double sl;
        double tp;
        std::string type;
        std::string line;
        bool rejected;
    } cases[] = {
        {0.8, 0.0, "STOP_LOSS_LIMIT", "🛡️ SL: 49600.00000000", false},
        {0.0, 1.2, "TAKE_PROFIT_LIMIT", "🎯 TP: 50600.00000000", false},
        // Alone, a rejected order is the block's failure.
        {0.8, 0.0, "STOP_LOSS_LIMIT",
         "⚠️ SL/TP non piazzati: HTTP 400 /sapi/v1/margin/order -> "
         "{\"code\":-2010,\"msg\":\"Order would trigger immediately.\"}",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        flat(1000.0);
        exchange.clear_requests();
        // Done before the case scripts its own refusal, so that no answer scripted for one case
        // reaches the orders of another.
        exchange.clear_scripts();
        clear_logs();
        settings.sl_pct = c.sl;
        settings.tp_pct = c.tp;
        if (c.rejected)
            exchange.script("POST", kOrder, FakeMarginExchange::error(-2010, "Order would trigger immediately."), -1,
                            [](const RecordedRequest& r) { return r.param("type") != "MARKET"; });
        engine->_execute_trade("BTCUSDC", "buy");
        EXPECT_EQ(orders_sent(), (Pairs{{"MARKET", "0.02895000"}, {c.type, "0.02894000"}}));
        EXPECT_TRUE(posts_to(kOco).empty());
        EXPECT_EQ(logs().back(), c.line);
    }
}

// A quantity of zero, a missing one, one that is no number and one of the wrong type are treated
// alike: the order counts as opened, the entry is remembered with a quantity of 0, and the ticker
// price of 50000 serves as the entry price. Without a quantity there is nothing to size a
// protective order with, so none is sent.
TEST_F(ExecutorTest, FillWithoutExecutedQuantityGetsNoProtectionButAMail) {
    pellomar::testing::SmtpPeer peer;
    settings.sl_pct = 0.8;
    settings.tp_pct = 1.2;
    mail_through(peer);

    const json answers[] = {
        {{"orderId", 4242}, {"executedQty", "0"}, {"cummulativeQuoteQty", "0"}},
        {{"orderId", 4242}},
        {{"orderId", 4242}, {"executedQty", "n/a"}},
        {{"orderId", 4242}, {"executedQty", json::object()}},
    };
    for (const json& answer : answers) {
        SCOPED_TRACE(answer.dump());
        flat(1000.0);
        exchange.clear_requests();
        exchange.clear_scripts();
        clear_logs();
        // An entry of another symbol is planted first, so the checks below prove that the trade
        // overwrote it and did not merely find the result of the previous round.
        TraderEngineTestAccess::remember_entry(*engine, LastEntry{"ETHUSDT", "sell", 3.0, 7.0}, settings);
        exchange.script("POST", kOrder, FakeResponse::json_body(answer));
        engine->_execute_trade("BTCUSDC", "buy");

        EXPECT_EQ(orders_sent().size(), 1u);
        EXPECT_TRUE(posts_to(kOco).empty());
        EXPECT_EQ(TraderEngineTestAccess::last_entry(*engine).symbol, "BTCUSDC");
        EXPECT_EQ(TraderEngineTestAccess::last_entry(*engine).qty, 0.0);
        EXPECT_EQ(TraderEngineTestAccess::last_entry(*engine).entry, 50'000.0);
        const auto lines = logs();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 3], "✅ OPEN OK — side=BUY orderId=4242");
        EXPECT_THAT(lines[lines.size() - 2], StartsWith("📊 AfterOpen Portfolio BTCUSDC"));
        EXPECT_EQ(lines.back(), "📧 Email inviata.");
    }
    // The messages are read only after the peer has seen the connection end, so the last mail is
    // complete before it is counted. One mail is expected for each of the four answers.
    ASSERT_TRUE(peer.wait_until_disconnected());
    const auto messages = peer.messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].header("Subject"), "Pellomar Rundel — BUY BTCUSDC");
    EXPECT_EQ(messages[0].rcpt_tos, std::vector<std::string>{"owner@example.com"});
    // Stop-loss and take-profit are set but nothing protects the position: the mail says so.
    EXPECT_EQ(messages[0].body, "Azione eseguita: BUY BTCUSDC\norderId: 4242\nUTC: 2023-11-14T22:13:20+00:00\n"
                                "⚠️ Nessun ordine SL/TP attivo: posizione non protetta.\n");
}

// The average price of the fill goes before the ticker: 1002 / 0.02 = 50100, although the ticker
// says 50000. The mail is sent after the trade is done, so its failure adds a log line and leaves
// the remembered entry as it is.
TEST_F(ExecutorTest, EntryComesFromTheFillAndMailFailureIsLogged) {
    flat(1000.0);
    settings.email_enabled = true;
    settings.email_provider = "custom";
    settings.smtp_host = "127.0.0.1";
    // Nothing listens on this port, so the connection fails at once and no mail server is needed.
    settings.smtp_port = pellomar::testing::unused_loopback_port();
    settings.smtp_user = "bot@example.com";
    settings.mail_to = "owner@example.com";
    // The exchange reports a fill at 50100 on average.
    exchange.script("POST", kOrder,
                    FakeResponse::json_body(
                        {{"orderId", 9}, {"executedQty", "0.02000000"}, {"cummulativeQuoteQty", "1002.00000000"}}));
    engine->_execute_trade("BTCUSDC", "buy");

    EXPECT_EQ(TraderEngineTestAccess::last_entry(*engine).side, "buy");
    EXPECT_DOUBLE_EQ(TraderEngineTestAccess::last_entry(*engine).qty, 0.02);
    EXPECT_DOUBLE_EQ(TraderEngineTestAccess::last_entry(*engine).entry, 50'100.0);
    EXPECT_THAT(logs().back(), StartsWith("❌ Email FAIL: "));
    // The text of the error depends on the system, so the test asks only that some reason follows
    // the prefix.
    EXPECT_GT(logs().back().size(), std::string("❌ Email FAIL: ").size());
}

// With borrowing and repaying both off the order carries NO_SIDE_EFFECT, so the exchange neither
// lends nor repays on its own. The cross account is read five times, as often as the isolated one
// in a trade that starts flat.
TEST_F(ExecutorTest, CrossMarginUsesTheCrossAccountAndNoIsolatedFlag) {
    settings.margin_mode = "cross";
    settings.auto_borrow = false;
    settings.auto_repay = false;
    exchange.set_asset("BTC", {.free = 0.02}, FakeAccount::cross);
    engine->_execute_trade("BTCUSDC", "sell");

    EXPECT_TRUE(exchange.requests_to(kAccount).empty());
    EXPECT_EQ(exchange.requests_to("/sapi/v1/margin/account").size(), 5u);
    EXPECT_EQ(exchange.requests_to("/sapi/v1/margin/openOrders")[0].query.find("isIsolated"), std::string::npos);
    ASSERT_EQ(posts_to(kOrder).size(), 1u);
    // Without borrowing only the free base is sold: 0.02 x 0.995.
    EXPECT_EQ(order_params(posts_to(kOrder)[0]), (Pairs{{"symbol", "BTCUSDC"},
                                                        {"side", "SELL"},
                                                        {"type", "MARKET"},
                                                        {"quantity", "0.01990000"},
                                                        {"sideEffectType", "NO_SIDE_EFFECT"}}));
}

// Here the signal enters through the queue, as in normal running, with a stray space and mixed
// case in both fields; side and symbol must reach the exchange trimmed and in capitals.
TEST_F(ExecutorTest, SignalTravelsFromTheQueueToTheExchange) {
    flat(1000.0);
    engine->enable_trading(true);
    // Puts the clock past the signal's own time, so the signal is dated after trading was enabled
    // and before the tick that reads it.
    clock->advance(2.0);
    queue->push({{"signal", " Buy"}, {"pair", "btcusdc "}, {"at", "2023-11-14T22:13:21.500Z"}});
    engine->_tick_signals();

    ASSERT_EQ(posts_to(kOrder).size(), 1u);
    EXPECT_EQ(posts_to(kOrder)[0].param("symbol"), "BTCUSDC");
    EXPECT_EQ(posts_to(kOrder)[0].param("side"), "BUY");
    const UiState state = engine->get_ui_state();
    EXPECT_EQ(state.decision, "BUY");
    EXPECT_EQ(state.last_action, "OPEN BUY");
    // The time shown is the one the signal carries, to the millisecond, and not the moment at
    // which it was processed.
    EXPECT_EQ(state.updated, "2023-11-14T22:13:21.500Z");
}

} // namespace
