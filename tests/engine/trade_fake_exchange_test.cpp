// The fake margin exchange stands in for the real one in the engine's tests, so its refusals and its
// bookkeeping are checked here against the exchange client itself.
#include "exchange/binance_margin.hpp"
#include "support/fake_margin_exchange.hpp"
#include "support/manual_clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace pellomar;
using pellomar::testing::FakeAccount;
using pellomar::testing::FakeAsset;
using pellomar::testing::FakeMarginExchange;
using pellomar::testing::FakeResponse;
using ::testing::ElementsAre;

namespace {

class FakeExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        TimeOffsetCache::reset();
        exchange.set_price(50'000.0);
    }

    BinanceMarginClient client(const std::string& secret = "test-secret", const std::string& key = "test-key") {
        return BinanceMarginClient(
            key, secret, [](const std::string&) {}, ExchangeEndpoint{exchange.base_url(), clock, 0.1});
    }

    // The error text of a call, or "ok".
    static std::string outcome(const std::function<void()>& call) {
        try {
            call();
            return "ok";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000.0);
    FakeMarginExchange exchange{clock};
};

TEST_F(FakeExchangeTest, RefusesWhatTheExchangeRefuses) {
    auto cli = client();
    const std::string order = "HTTP 400 /sapi/v1/margin/order -> ";
    const struct {
        std::string name;
        std::function<void()> call;
        std::string error;
    } cases[] = {
        {"bad signature", [&] { client("other-secret").margin_account_cross(); },
         "HTTP 400 /sapi/v1/margin/account -> {\"code\":-1022,\"msg\":\"Signature for this request is not valid.\"}"},
        {"bad key", [&] { client("test-secret", "other-key").margin_account_cross(); },
         "HTTP 401 /sapi/v1/margin/account -> {\"code\":-2015,\"msg\":\"Invalid API-key, IP, or permissions for "
         "action.\"}"},
        {"off the step", [&] { cli.market_buy_qty("BTCUSDC", 0.000015, true, true, true); },
         order + "{\"code\":-1013,\"msg\":\"Filter failure: LOT_SIZE\"}"},
        {"below minQty", [&] { cli.close_long_sell("BTCUSDC", 0.000001, true, true); },
         order + "{\"code\":-1013,\"msg\":\"Filter failure: LOT_SIZE\"}"},
        {"off the tick", [&] { cli.place_tp_take_profit_limit("BTCUSDC", "SELL", 0.001, 50'500.005, true, true); },
         order + "{\"code\":-1013,\"msg\":\"Filter failure: PRICE_FILTER\"}"},
        {"stop already passed", [&] { cli.place_sl_stop_limit("BTCUSDC", "SELL", 0.001, 50'100.0, true, true); },
         order + "{\"code\":-2010,\"msg\":\"Order would trigger immediately.\"}"},
        {"OCO prices", [&] { cli.place_oco_sl_tp("BTCUSDC", "BUY", 0.001, 50'500.0, 49'500.0, 49'500.0, true, true); },
         "HTTP 400 /sapi/v1/margin/order/oco -> {\"code\":-2010,\"msg\":\"The relationship of the prices for the "
         "orders is not correct.\"}"},
        {"no funds to spend", [&] { cli.market_buy_qty("BTCUSDC", 0.001, true, false, false); },
         order + "{\"code\":-2010,\"msg\":\"Account has insufficient balance for requested action.\"}"},
        {"repay above debt", [&] { cli.borrow_repay("USDC", 1.0, "REPAY", true, "BTCUSDC"); },
         "HTTP 400 /sapi/v1/margin/borrow-repay -> {\"code\":-3015,\"msg\":\"Repay amount exceeds borrow amount.\"}"},
        {"limit of another pair's account", [&] { cli.max_borrowable("ETH", "ETHUSDT", true); },
         "HTTP 400 /sapi/v1/margin/maxBorrowable -> {\"code\":-1121,\"msg\":\"Invalid symbol.\"}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(c.call), c.error) << c.name;

    // A server clock that ran ahead of the synchronised offset puts the timestamp outside recvWindow.
    exchange.set_time_offset_ms(61'000);
    EXPECT_EQ(outcome([&] { cli.margin_account_cross(); }),
              "HTTP 400 /sapi/v1/margin/account -> {\"code\":-1021,\"msg\":\"Timestamp for this request is outside "
              "of the recvWindow.\"}");
    EXPECT_TRUE(exchange.open_orders().empty());
}

TEST_F(FakeExchangeTest, MarketOrdersMoveBalancesBorrowAndRepay) {
    exchange.set_asset("USDC", {.free = 100.0});
    exchange.set_max_borrowable("USDC", 500.0);
    auto cli = client();

    // 0.005 BTC cost 250 USDC: 150 are borrowed.
    const json buy = cli.market_buy_qty("BTCUSDC", 0.005, true, true, false);
    EXPECT_EQ(buy["executedQty"], "0.00500000");
    EXPECT_EQ(buy["cummulativeQuoteQty"], "250.00000000");
    EXPECT_DOUBLE_EQ(exchange.asset("USDC").borrowed, 150.0);
    EXPECT_DOUBLE_EQ(exchange.asset("USDC").free, 0.0);
    EXPECT_DOUBLE_EQ(exchange.asset("BTC").free, 0.005);

    // Selling with AUTO_REPAY pays the debt back from the proceeds, interest first.
    exchange.set_asset("USDC", {.borrowed = 150.0, .interest = 0.5});
    exchange.set_price(40'000.0);
    cli.close_long_sell("BTCUSDC", 0.005, true, true);
    const FakeAsset usdc = exchange.asset("USDC");
    EXPECT_DOUBLE_EQ(usdc.interest, 0.0);
    EXPECT_DOUBLE_EQ(usdc.borrowed, 0.0);
    EXPECT_DOUBLE_EQ(usdc.free, 49.5);

    const json account = cli.margin_account_isolated("BTCUSDC");
    EXPECT_EQ(account["assets"][0]["quoteAsset"]["free"], "49.50000000");
    EXPECT_EQ(account["assets"][0]["baseAsset"]["free"], "0.00000000");
}

TEST_F(FakeExchangeTest, RestingOrdersLockWhatTheyWouldSpendAndCancelsReleaseIt) {
    auto cli = client();
    const std::string refused = "{\"code\":-2010,\"msg\":\"Account has insufficient balance for requested action.\"}";
    exchange.set_asset("BTC", {.free = 0.003});
    exchange.set_asset("USDC", {.free = 100.0});

    // A SELL locks its base; what is locked can back no other order, resting or at market.
    cli.place_sl_stop_limit("BTCUSDC", "SELL", 0.002, 49'000.0, true, true);
    EXPECT_DOUBLE_EQ(exchange.asset("BTC").free, 0.001);
    EXPECT_DOUBLE_EQ(exchange.asset("BTC").locked, 0.002);
    EXPECT_EQ(outcome([&] { cli.place_tp_take_profit_limit("BTCUSDC", "SELL", 0.002, 51'000.0, true, true); }),
              "HTTP 400 /sapi/v1/margin/order -> " + refused);
    EXPECT_EQ(outcome([&] { cli.close_long_sell("BTCUSDC", 0.002, true, true); }),
              "HTTP 400 /sapi/v1/margin/order -> " + refused);
    EXPECT_EQ(outcome([&] { cli.place_oco_sl_tp("BTCUSDC", "SELL", 0.002, 51'000.0, 49'000.0, 49'000.0, true, true); }),
              "HTTP 400 /sapi/v1/margin/order/oco -> " + refused);

    // A BUY list locks its quantity once, at the higher of its prices: 0.001 x 50600 of quote.
    cli.place_oco_sl_tp("BTCUSDC", "BUY", 0.001, 49'500.0, 50'500.0, 50'600.0, true, true);
    EXPECT_DOUBLE_EQ(exchange.asset("USDC").locked, 50.6);
    EXPECT_DOUBLE_EQ(exchange.asset("USDC").free, 49.4);
    EXPECT_EQ(outcome([&] { cli.place_sl_stop_limit("BTCUSDC", "BUY", 0.001, 50'500.0, true, true); }),
              "HTTP 400 /sapi/v1/margin/order -> " + refused);
    EXPECT_EQ(exchange.open_orders().size(), 3u);

    // Cancelling gives every locked amount back.
    cli.cancel_open_orders("BTCUSDC", true);
    EXPECT_TRUE(exchange.open_orders().empty());
    EXPECT_DOUBLE_EQ(exchange.asset("BTC").free, 0.003);
    EXPECT_DOUBLE_EQ(exchange.asset("BTC").locked, 0.0);
    EXPECT_DOUBLE_EQ(exchange.asset("USDC").free, 100.0);
    EXPECT_DOUBLE_EQ(exchange.asset("USDC").locked, 0.0);
}

TEST_F(FakeExchangeTest, MarketOrdersPayTheCommissionFromWhatTheyReceive) {
    exchange.set_asset("USDC", {.free = 100.0});
    exchange.set_commission_rate(0.001);
    auto cli = client();

    // A BUY pays in base: 0.1 % of 0.002 BTC.
    const json buy = cli.market_buy_qty("BTCUSDC", 0.002, true, false, false);
    EXPECT_EQ(buy["executedQty"], "0.00200000");
    EXPECT_EQ(buy["fills"][0]["commission"], "0.00000200");
    EXPECT_EQ(buy["fills"][0]["commissionAsset"], "BTC");
    EXPECT_DOUBLE_EQ(exchange.asset("BTC").free, 0.001998);
    EXPECT_DOUBLE_EQ(exchange.asset("USDC").free, 0.0);

    // A SELL pays in quote: 0.1 % of 0.001 x 50000.
    const json sell = cli.close_long_sell("BTCUSDC", 0.001, true, false);
    EXPECT_EQ(sell["fills"][0]["commission"], "0.05000000");
    EXPECT_EQ(sell["fills"][0]["commissionAsset"], "USDC");
    EXPECT_DOUBLE_EQ(exchange.asset("USDC").free, 49.95);
    EXPECT_NEAR(exchange.asset("BTC").free, 0.000998, 1e-12);
}

// A short of 0.01 BTC protected by a BUY OCO, and a long's separate SELL orders: each fills only when the
// market reaches it, pays its fee in what it receives and repays from that.
TEST_F(FakeExchangeTest, RestingOrdersFillWhenTheMarketReachesThem) {
    auto cli = client();
    exchange.set_commission_rate(0.001);
    exchange.set_asset("BTC", {.borrowed = 0.01});
    exchange.set_asset("USDC", {.free = 1'000.0});
    cli.place_oco_sl_tp("BTCUSDC", "BUY", 0.01002, 49'500.0, 50'500.0, 50'500.0, true, true);

    // The stop triggers on the way up but its limit is not reached while the price stays above it.
    exchange.move_market(50'600.0);
    EXPECT_EQ(exchange.open_orders().size(), 2u);
    EXPECT_TRUE(exchange.open_orders()[0].triggered);
    // Back down to the limit: the stop leg fills at it and the take-profit leg goes with the list.
    exchange.move_market(50'500.0);
    ASSERT_EQ(exchange.fills().size(), 1u);
    EXPECT_EQ(exchange.fills()[0].order.type, "STOP_LOSS_LIMIT");
    EXPECT_EQ(exchange.fills()[0].price, "50500.00000000");
    EXPECT_EQ(exchange.fills()[0].commission, "0.00001002");
    EXPECT_EQ(exchange.fills()[0].commission_asset, "BTC");
    EXPECT_TRUE(exchange.open_orders().empty());
    // 0.01002 less the fee is 0.01000998: the debt is repaid and the rest stays free.
    EXPECT_DOUBLE_EQ(exchange.asset("BTC").borrowed, 0.0);
    EXPECT_NEAR(exchange.asset("BTC").free, 0.00000998, 1e-12);
    EXPECT_NEAR(exchange.asset("USDC").free, 1'000.0 - 0.01002 * 50'500.0, 1e-9);
    EXPECT_DOUBLE_EQ(exchange.asset("USDC").locked, 0.0);

    // A long's two separate orders: the take-profit fills at its limit even when the price jumps past it,
    // the stop-loss stays on the book.
    exchange.set_asset("BTC", {.free = 0.02});
    exchange.set_asset("USDC", {.borrowed = 600.0});
    cli.place_sl_stop_limit("BTCUSDC", "SELL", 0.01, 49'000.0, true, true);
    cli.place_tp_take_profit_limit("BTCUSDC", "SELL", 0.01, 51'000.0, true, true);
    exchange.move_market(50'900.0);
    EXPECT_EQ(exchange.fills().size(), 1u);
    exchange.move_market(52'000.0);
    ASSERT_EQ(exchange.fills().size(), 2u);
    EXPECT_EQ(exchange.fills()[1].price, "51000.00000000");
    EXPECT_EQ(exchange.fills()[1].commission_asset, "USDC");
    // 510 less 0.51 of fee repays 509.49 of the 600 owed; nothing of the quote is left free.
    EXPECT_NEAR(exchange.asset("USDC").borrowed, 90.51, 1e-9);
    EXPECT_DOUBLE_EQ(exchange.asset("USDC").free, 0.0);
    EXPECT_EQ(exchange.open_orders().size(), 1u);
    EXPECT_EQ(exchange.open_orders()[0].type, "STOP_LOSS_LIMIT");
}

TEST_F(FakeExchangeTest, MinimumValueInterestFeeAssetAndTwoAccounts) {
    auto cli = client();
    const std::string notional = "{\"code\":-1013,\"msg\":\"Filter failure: NOTIONAL\"}";
    exchange.set_min_notional(5.0);
    exchange.set_asset("BTC", {.free = 0.001});
    exchange.set_asset("USDC", {.free = 100.0});
    EXPECT_EQ(cli.exchange_filters("BTCUSDC").at("NOTIONAL").at("minNotional"), "5.00000000");

    // 0.00009 x 50000 = 4.5 at market, 0.0001 x 49000 = 4.9 resting; an OCO whose lower leg is short.
    EXPECT_EQ(outcome([&] { cli.market_buy_qty("BTCUSDC", 0.00009, true, false, false); }),
              "HTTP 400 /sapi/v1/margin/order -> " + notional);
    EXPECT_EQ(outcome([&] { cli.place_sl_stop_limit("BTCUSDC", "SELL", 0.0001, 49'000.0, true, true); }),
              "HTTP 400 /sapi/v1/margin/order -> " + notional);
    EXPECT_EQ(
        outcome([&] { cli.place_oco_sl_tp("BTCUSDC", "SELL", 0.0001, 51'000.0, 49'000.0, 49'000.0, true, true); }),
        "HTTP 400 /sapi/v1/margin/order/oco -> " + notional);
    EXPECT_EQ(outcome([&] { cli.place_sl_stop_limit("BTCUSDC", "SELL", 0.00011, 49'000.0, true, true); }), "ok");

    // Interest is charged at each whole hour of the clock, on what is borrowed.
    exchange.set_interest_rate(0.0001);
    exchange.set_asset("USDC", {.free = 100.0, .borrowed = 1'000.0});
    clock->advance(2 * 3600.0);
    EXPECT_EQ(cli.margin_account_isolated("BTCUSDC")["assets"][0]["quoteAsset"]["interest"], "0.20000000");

    // With fees in a third asset the order receives everything, while that asset lasts.
    exchange.set_commission_rate(0.001);
    exchange.set_commission_asset("BNB", 500.0);
    exchange.set_asset("BNB", {.free = 0.00003});
    const json paid_in_bnb = cli.market_buy_qty("BTCUSDC", 0.0002, true, false, false);
    EXPECT_EQ(paid_in_bnb["fills"][0]["commission"], "0.00002000"); // 10 USDC x 0.1 % / 500
    EXPECT_EQ(paid_in_bnb["fills"][0]["commissionAsset"], "BNB");
    const json bnb_gone = cli.market_buy_qty("BTCUSDC", 0.0008, true, false, false);
    EXPECT_EQ(bnb_gone["fills"][0]["commissionAsset"], "BTC");
    EXPECT_NEAR(exchange.asset("BTC").free, 0.00089 + 0.0002 + 0.0008 * 0.999, 1e-12);

    // The cross account has balances and a book of its own.
    exchange.set_asset("BTC", {.free = 0.5}, FakeAccount::cross);
    cli.place_sl_stop_limit("BTCUSDC", "SELL", 0.1, 49'000.0, false, true);
    EXPECT_DOUBLE_EQ(exchange.asset("BTC", FakeAccount::cross).locked, 0.1);
    EXPECT_EQ(exchange.open_orders(FakeAccount::cross).size(), 1u);
    EXPECT_EQ(exchange.open_orders().size(), 1u); // the isolated stop-loss above
    EXPECT_EQ(cli.margin_account_cross()["userAssets"][0]["free"], "0.40000000");
    EXPECT_NEAR(exchange.asset("BTC").locked, 0.00011, 1e-12);
}

// What is left to borrow shrinks with the account's loans, in every asset at once, and comes back with the
// repay; the isolated and the cross account each have limits and loans of their own.
TEST_F(FakeExchangeTest, WhatIsLeftToBorrowFollowsTheLoansOfEachAccount) {
    auto cli = client();
    exchange.set_max_borrowable("USDC", 9'000.0, FakeAccount::isolated);
    exchange.set_max_borrowable("BTC", 0.18, FakeAccount::isolated);
    exchange.set_max_borrowable("USDC", 3'000.0, FakeAccount::cross);
    // "amount of borrowLimit" of USDC and BTC in the isolated account, then in the cross account.
    const auto left = [&] {
        std::vector<std::string> out;
        for (const bool isolated : {true, false}) {
            for (const std::string asset : {"USDC", "BTC"}) {
                Params params{{"asset", asset}};
                if (isolated) params.emplace_back("isolatedSymbol", std::string("BTCUSDC"));
                const json answer = cli._signed("GET", "/sapi/v1/margin/maxBorrowable", params);
                out.push_back(answer.at("amount").get<std::string>() + " of " +
                              answer.at("borrowLimit").get<std::string>());
            }
        }
        return out;
    };
    EXPECT_THAT(left(), ElementsAre("9000.00000000 of 9000.00000000", "0.18000000 of 0.18000000",
                                    "3000.00000000 of 3000.00000000", "0.00000000 of 0.00000000"));

    // 8144 of 9000 USDC use 90.49 % of the isolated capacity: 856 USDC or 0.01712 BTC are left.
    cli.borrow_repay("USDC", 8'144.0, "BORROW", true, "BTCUSDC");
    EXPECT_THAT(left(), ElementsAre("856.00000000 of 9000.00000000", "0.01712000 of 0.18000000",
                                    "3000.00000000 of 3000.00000000", "0.00000000 of 0.00000000"));
    EXPECT_DOUBLE_EQ(cli.max_borrowable("BTC", "BTCUSDC", true), 0.01712);

    // Neither a BORROW nor an order's shortfall may go beyond what is left, though both stay under the limit.
    EXPECT_EQ(outcome([&] { cli.borrow_repay("BTC", 0.02, "BORROW", true, "BTCUSDC"); }),
              "HTTP 400 /sapi/v1/margin/borrow-repay -> {\"code\":-3006,\"msg\":\"Your borrow amount has exceed "
              "maximum borrow amount.\"}");
    // 0.2 BTC cost 10000 USDC: 1856 more than the 8144 held.
    EXPECT_EQ(outcome([&] { cli.market_buy_qty("BTCUSDC", 0.2, true, true, false); }),
              "HTTP 400 /sapi/v1/margin/order -> {\"code\":-2010,\"msg\":\"Account has insufficient balance for "
              "requested action.\"}");
    EXPECT_DOUBLE_EQ(exchange.asset("BTC").borrowed, 0.0);
    EXPECT_DOUBLE_EQ(exchange.asset("USDC").borrowed, 8'144.0);

    // The cross account borrows against its own limit, and its loan leaves the isolated capacity alone; a debt
    // in an asset without a limit uses none of it.
    cli.borrow_repay("USDC", 2'000.0, "BORROW", false, "BTCUSDC");
    exchange.set_asset("ETH", {.borrowed = 1.0}, FakeAccount::cross);
    EXPECT_THAT(left(), ElementsAre("856.00000000 of 9000.00000000", "0.01712000 of 0.18000000",
                                    "1000.00000000 of 3000.00000000", "0.00000000 of 0.00000000"));

    // Repaying the whole loan gives the isolated account its full limits back.
    cli.borrow_repay("USDC", 8'144.0, "REPAY", true, "BTCUSDC");
    EXPECT_THAT(left(), ElementsAre("9000.00000000 of 9000.00000000", "0.18000000 of 0.18000000",
                                    "1000.00000000 of 3000.00000000", "0.00000000 of 0.00000000"));
}

TEST_F(FakeExchangeTest, OcoLegsRestTogetherAndScriptsOverrideTheModel) {
    auto cli = client();
    exchange.set_asset("BTC", {.free = 0.001});
    cli.place_oco_sl_tp("BTCUSDC", "SELL", 0.001, 50'500.0, 49'500.0, 49'400.0, true, true);
    const json listed = cli.open_orders("BTCUSDC", true);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["type"], "STOP_LOSS_LIMIT");
    EXPECT_EQ(listed[0]["stopPrice"], "49500.00000000");
    EXPECT_EQ(listed[1]["type"], "LIMIT_MAKER");

    // Cancelling one leg cancels the list.
    cli._signed("DELETE", "/sapi/v1/margin/order",
                {{"symbol", std::string("BTCUSDC")},
                 {"isIsolated", std::string("TRUE")},
                 {"orderId", listed[1]["orderId"].get<long long>()}});
    EXPECT_TRUE(exchange.open_orders().empty());

    exchange.script("GET", "/api/v3/ticker/price", FakeResponse{502, "<html>bad gateway</html>", "text/html", {}, 0.0},
                    1);
    EXPECT_NE(outcome([&] { cli.ticker_price("BTCUSDC"); }), "ok");
    EXPECT_EQ(cli.ticker_price("BTCUSDC"), 50'000.0);
    EXPECT_THAT(exchange.request_lines(),
                ElementsAre("GET /api/v3/time", "POST /sapi/v1/margin/order/oco", "GET /sapi/v1/margin/openOrders",
                            "DELETE /sapi/v1/margin/order", "GET /api/v3/ticker/price", "GET /api/v3/ticker/price"));
}

// An order answered with a lost answer stands on the book all the same. When one leg of an OCO trades in part, the
// other expires; the rest keeps its lock and fills at its price when the market reaches it.
TEST_F(FakeExchangeTest, LostAnswersAndPartFillsLeaveTheBookAsTheExchangeWould) {
    auto cli = client();
    exchange.set_asset("BTC", {.free = 0.01});
    exchange.answer_after_applying("POST", "/sapi/v1/margin/order/oco",
                                   FakeMarginExchange::error(-1001, "Internal error.", 503));
    const std::string lost =
        outcome([&] { cli.place_oco_sl_tp("BTCUSDC", "SELL", 0.01, 50'500.0, 49'500.0, 49'400.0, true, false); });
    EXPECT_EQ(lost, "HTTP 503 /sapi/v1/margin/order/oco -> {\"code\":-1001,\"msg\":\"Internal error.\"}");
    ASSERT_EQ(exchange.open_orders().size(), 2u);
    EXPECT_DOUBLE_EQ(exchange.asset("BTC").locked, 0.01);

    const long long take_profit = exchange.open_orders()[1].order_id;
    exchange.fill_in_part(take_profit, 0.004);
    const json listed = cli.open_orders("BTCUSDC", true);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["type"], "LIMIT_MAKER");
    EXPECT_EQ(listed[0]["origQty"], "0.01000000");
    EXPECT_EQ(listed[0]["executedQty"], "0.00400000");
    EXPECT_DOUBLE_EQ(exchange.asset("BTC").locked, 0.006);
    EXPECT_DOUBLE_EQ(exchange.asset("BTC").free, 0.0);
    EXPECT_DOUBLE_EQ(exchange.asset("USDC").free, 0.004 * 50'500.0);

    exchange.move_market(50'500.0);
    EXPECT_TRUE(exchange.open_orders().empty());
    EXPECT_DOUBLE_EQ(exchange.asset("BTC").locked + exchange.asset("BTC").free, 0.0);
    EXPECT_DOUBLE_EQ(exchange.asset("USDC").free, 0.01 * 50'500.0);
}

} // namespace
