/*
 * Calls the client's margin operations against the loopback server and compares what went over the
 * wire, key by key and in order. A test scripts the answers with on_json or on, runs the client,
 * then reads the record through calls(), which leaves out time requests. caller_params checks the
 * timestamp, recvWindow and signature at the end of a query and strips them, so the expected lists
 * hold just the operation's own keys. A handler set again for the same method and path replaces
 * the old one, which is how a test turns a working endpoint into a failing one. The record of
 * requests and the handlers are separate: clear_requests empties the first and leaves the second
 * in force.
 */
#include "exchange_fixture.hpp"

#include <functional>

using namespace pellomar;
using namespace pellomar::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The plain order path gives this one answer for every order type, since the tests check only that
// the client hands it back whole, nested fills included. The adjacent raw strings join into a
// single text before parsing, so an edit must keep the commas at the seams.
const json MARKET_ANSWER = json::parse(
    R"({"symbol":"BTCUSDC","orderId":26769564559,"clientOrderId":"E156O3KP4gOif65bjuUK5V","isIsolated":false,)"
    R"("transactTime":1713873075893,"price":"0","origQty":"0.001","executedQty":"0.001",)"
    R"("cummulativeQuoteQty":"65.98253","status":"FILLED","timeInForce":"GTC","type":"MARKET","side":"SELL",)"
    R"("marginBuyBorrowAmount":5,"marginBuyBorrowAsset":"BTC","fills":[{"price":"65982.53","qty":"0.001",)"
    R"("commission":"0.06598253","commissionAsset":"USDC","tradeId":3570680726}]})");

// Template for listed orders. It says isIsolated true even where a test asks for the cross
// account, and the cancels expected there still carry FALSE: the flag must come from the caller's
// argument, not from the listing.
const json OPEN_ORDER = json::parse(
    R"({"clientOrderId":"qhcZw71gAkCCTv0t0k8LUK","cummulativeQuoteQty":"0.00000000","executedQty":"0.00000000",)"
    R"("isWorking":true,"orderId":211842552,"origQty":"0.30000000","price":"0.00475010","side":"SELL",)"
    R"("status":"NEW","stopPrice":"0.00000000","symbol":"BTCUSDC","isIsolated":true,"time":1562040170089,)"
    R"("timeInForce":"GTC","type":"LIMIT","updateTime":1562040170089})");

// Copies the template and changes the orderId alone. A number, text, boolean or null is stored as
// given, so the tests can feed ids of any JSON type.
json open_order(const json& order_id) {
    json order = OPEN_ORDER;
    // A discarded value stands for "leave the key out". Null cannot play that part, because an
    // orderId that is present but null is a case of its own.
    if (order_id.is_discarded())
        order.erase("orderId");
    else
        order["orderId"] = order_id;
    return order;
}

// One row of the order table. The call takes the account flag as an argument so that the same row
// runs for both accounts, and the path also decides which answer is expected back.
struct OrderCase {
    const char* name;
    const char* path;
    std::function<json(BinanceMarginClient&, bool is_isolated)> call;
    WireParams expected; // for the cross account; the isolated account adds isIsolated=TRUE last
};

} // namespace

// The two opening flags give four results and the closing flag two, so this is the full table. The
// order rows below lean on it: market_buy_quote ends with true, false and must send MARGIN_BUY,
// while a close with true must send AUTO_REPAY.
TEST(SideEffect, OpeningAndClosingChoices) {
    EXPECT_EQ(BinanceMarginClient::_side_effect_open(true, true), "AUTO_BORROW_REPAY");
    EXPECT_EQ(BinanceMarginClient::_side_effect_open(true, false), "MARGIN_BUY");
    EXPECT_EQ(BinanceMarginClient::_side_effect_open(false, true), "AUTO_REPAY");
    EXPECT_EQ(BinanceMarginClient::_side_effect_open(false, false), "NO_SIDE_EFFECT");
    EXPECT_EQ(BinanceMarginClient::_side_effect_close(true), "AUTO_REPAY");
    EXPECT_EQ(BinanceMarginClient::_side_effect_close(false), "NO_SIDE_EFFECT");
}

// Whole parameter lists are compared, so a missing, extra or swapped key fails the row. Order
// matters because the signature is taken over the query text exactly as sent.
TEST_F(ExchangeTest, EveryOrderOperationSendsItsKeysInOrder) {
    using C = BinanceMarginClient;
    // Amounts go out in fixed notation with eight decimals, rounded rather than cut. 0.1 + 0.2 is
    // slightly above 0.3 as a double and is sent as 0.30000000, 1.000000004 becomes 1.00000000,
    // and 123456.123456789 rounds up to 123456.12345679.
    const std::vector<OrderCase> cases{
        {"market_buy_quote",
         "/sapi/v1/margin/order",
         [](C& c, bool iso) { return c.market_buy_quote("BTCUSDC", 25.5, iso, true, false); },
         {{"symbol", "BTCUSDC"},
          {"side", "BUY"},
          {"type", "MARKET"},
          {"quoteOrderQty", "25.50000000"},
          {"sideEffectType", "MARGIN_BUY"}}},
        {"market_buy_qty",
         "/sapi/v1/margin/order",
         [](C& c, bool iso) { return c.market_buy_qty("BTCUSDC", 0.0012, iso, true, true); },
         {{"symbol", "BTCUSDC"},
          {"side", "BUY"},
          {"type", "MARKET"},
          {"quantity", "0.00120000"},
          {"sideEffectType", "AUTO_BORROW_REPAY"}}},
        {"market_sell_qty",
         "/sapi/v1/margin/order",
         [](C& c, bool iso) { return c.market_sell_qty("BTCUSDC", 0.1 + 0.2, iso, false, true); },
         {{"symbol", "BTCUSDC"},
          {"side", "SELL"},
          {"type", "MARKET"},
          {"quantity", "0.30000000"},
          {"sideEffectType", "AUTO_REPAY"}}},
        {"close_long_sell",
         "/sapi/v1/margin/order",
         [](C& c, bool iso) { return c.close_long_sell("ETHUSDC", 1.000000004, iso, false); },
         {{"symbol", "ETHUSDC"},
          {"side", "SELL"},
          {"type", "MARKET"},
          {"quantity", "1.00000000"},
          {"sideEffectType", "NO_SIDE_EFFECT"}}},
        {"close_short_buy",
         "/sapi/v1/margin/order",
         [](C& c, bool iso) { return c.close_short_buy("BTCUSDC", 123456.123456789, iso, true); },
         {{"symbol", "BTCUSDC"},
          {"side", "BUY"},
          {"type", "MARKET"},
          {"quantity", "123456.12345679"},
          {"sideEffectType", "AUTO_REPAY"}}},
        {"place_tp_limit",
         "/sapi/v1/margin/order",
         [](C& c, bool iso) { return c.place_tp_limit("BTCUSDC", "SELL", 0.001, 66500.1, iso, true); },
         {{"symbol", "BTCUSDC"},
          {"side", "SELL"},
          {"type", "LIMIT"},
          {"timeInForce", "GTC"},
          {"quantity", "0.00100000"},
          {"price", "66500.10000000"},
          {"sideEffectType", "AUTO_REPAY"}}},
        {"place_sl_stop",
         "/sapi/v1/margin/order",
         [](C& c, bool iso) { return c.place_sl_stop("BTCUSDC", "BUY", 0.002, 64000, iso, false); },
         {{"symbol", "BTCUSDC"},
          {"side", "BUY"},
          {"type", "STOP_LOSS"},
          {"quantity", "0.00200000"},
          {"stopPrice", "64000.00000000"},
          {"sideEffectType", "NO_SIDE_EFFECT"}}},
        {"place_oco_sl_tp",
         "/sapi/v1/margin/order/oco",
         [](C& c, bool iso) {
             // The three prices differ so that a mix-up shows: 66500 is the limit price, 65400.5
             // the stop trigger and 65300.25 the stop's limit. This request has no type key.
             // place_sl_stop_limit, in contrast, takes one price and sends it as both price and
             // stopPrice.
             return c.place_oco_sl_tp("BTCUSDC", "SELL", 0.001, 66500, 65400.5, 65300.25, iso, true);
         },
         {{"symbol", "BTCUSDC"},
          {"side", "SELL"},
          {"quantity", "0.00100000"},
          {"price", "66500.00000000"},
          {"stopPrice", "65400.50000000"},
          {"stopLimitPrice", "65300.25000000"},
          {"stopLimitTimeInForce", "GTC"},
          {"sideEffectType", "AUTO_REPAY"}}},
        {"place_sl_stop_limit",
         "/sapi/v1/margin/order",
         [](C& c, bool iso) { return c.place_sl_stop_limit("BTCUSDC", "SELL", 0.001, 65400.01, iso, true); },
         {{"symbol", "BTCUSDC"},
          {"side", "SELL"},
          {"type", "STOP_LOSS_LIMIT"},
          {"timeInForce", "GTC"},
          {"quantity", "0.00100000"},
          {"price", "65400.01000000"},
          {"stopPrice", "65400.01000000"},
          {"sideEffectType", "AUTO_REPAY"}}},
        {"place_tp_take_profit_limit",
         "/sapi/v1/margin/order",
         [](C& c, bool iso) { return c.place_tp_take_profit_limit("BTCUSDC", "BUY", 0.5, 0.000000015, iso, false); },
         {{"symbol", "BTCUSDC"},
          {"side", "BUY"},
          {"type", "TAKE_PROFIT_LIMIT"},
          {"timeInForce", "GTC"},
          {"quantity", "0.50000000"},
          // The double nearest 1.5e-8 lies just below the half, so it rounds down.
          {"price", "0.00000001"},
          {"stopPrice", "0.00000001"},
          {"sideEffectType", "NO_SIDE_EFFECT"}}},
    };
    server.on_json("POST", "/sapi/v1/margin/order", MARKET_ANSWER);
    server.on_json("POST", "/sapi/v1/margin/order/oco", {{"orderListId", 0}, {"contingencyType", "OCO"}});
    // One client serves all twenty calls, ten rows for two accounts each. Time requests it makes
    // on the way do not disturb the counts, because calls() filters them out.
    auto cli = client();
    for (const auto& c : cases) {
        for (const bool isolated : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (isolated ? " isolated" : " cross"));
            // Without this the count below would include the rounds before.
            server.clear_requests();
            const json answer = c.call(cli, isolated);
            // The path is turned into a std::string first, as comparing two const char pointers
            // would compare addresses and not text.
            EXPECT_EQ(answer, std::string(c.path) == "/sapi/v1/margin/order"
                                  ? MARKET_ANSWER
                                  : json({{"orderListId", 0}, {"contingencyType", "OCO"}}));
            // Exactly one request means that the order was not sent twice. The assertion also
            // stops the test before calls()[0] could read from an empty list.
            ASSERT_EQ(calls().size(), 1u);
            const auto r = calls()[0];
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.path, c.path);
            // Works on a copy because the row is used again for the other account. A cross order
            // carries no isIsolated key at all, not even FALSE.
            WireParams expected = c.expected;
            if (isolated) expected.emplace_back("isIsolated", "TRUE");
            EXPECT_EQ(caller_params(r), expected) << r.query;
        }
    }
}

// Covers the read calls, whose keys differ from those of the orders. The cross account takes no
// parameters, the isolated one names its symbol under the plural key symbols, and open_orders
// writes isIsolated for both accounts.
TEST_F(ExchangeTest, AccountsAndOpenOrdersAreSignedGets) {
    const json cross = {{"borrowEnabled", true},
                        {"marginLevel", "11.64405625"},
                        {"userAssets",
                         {{{"asset", "BTC"},
                           {"borrowed", "0.00000000"},
                           {"free", "0.00499500"},
                           {"interest", "0.00000000"},
                           {"locked", "0.00000000"},
                           {"netAsset", "0.00499500"}}}}};
    const json isolated = {{"assets", {{{"symbol", "BTCUSDC"}, {"baseAsset", {{"asset", "BTC"}}}}}},
                           {"totalAssetOfBtc", "0.00000000"}};
    server.on_json("GET", "/sapi/v1/margin/account", cross);
    server.on_json("GET", "/sapi/v1/margin/isolated/account", isolated);
    server.on_json("GET", "/sapi/v1/margin/openOrders", json::array({OPEN_ORDER}));
    auto cli = client();

    EXPECT_EQ(cli.margin_account_cross(), cross);
    EXPECT_EQ(cli.margin_account_isolated("BTCUSDC"), isolated);
    EXPECT_EQ(cli.open_orders("BTCUSDC", false), json::array({OPEN_ORDER}));
    EXPECT_EQ(cli.open_orders("BTCUSDC", true), json::array({OPEN_ORDER}));

    // A snapshot in arrival order, so index 0 to 3 matches the four calls above. Reading it once
    // is enough, as nothing more is sent.
    const auto reqs = calls();
    ASSERT_EQ(reqs.size(), 4u);
    for (const auto& r : reqs)
        EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(reqs[0].path, "/sapi/v1/margin/account");
    EXPECT_TRUE(caller_params(reqs[0]).empty());
    EXPECT_THAT(caller_params(reqs[1]), ElementsAre(std::pair<std::string, std::string>("symbols", "BTCUSDC")));
    // The listing spells out FALSE for the cross account, where the order calls leave the key
    // away.
    EXPECT_EQ(caller_params(reqs[2]), (WireParams{{"symbol", "BTCUSDC"}, {"isIsolated", "FALSE"}}));
    EXPECT_EQ(caller_params(reqs[3]), (WireParams{{"symbol", "BTCUSDC"}, {"isIsolated", "TRUE"}}));
}

// The caller passes the symbol for both accounts, and for the cross account the client drops it.
// The isolated account sends it as isolatedSymbol, after the asset.
TEST_F(ExchangeTest, MaxBorrowableSendsTheSymbolOnlyForIsolated) {
    server.on_json("GET", "/sapi/v1/margin/maxBorrowable", {{"amount", "1.69248805"}, {"borrowLimit", "60"}});
    auto cli = client();
    EXPECT_DOUBLE_EQ(cli.max_borrowable("BTC", "BTCUSDC", false), 1.69248805);
    EXPECT_DOUBLE_EQ(cli.max_borrowable("USDC", "BTCUSDC", true), 1.69248805);
    const auto reqs = calls();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(caller_params(reqs[0]), (WireParams{{"asset", "BTC"}}));
    EXPECT_EQ(caller_params(reqs[1]), (WireParams{{"asset", "USDC"}, {"isolatedSymbol", "BTCUSDC"}}));
}

TEST_F(ExchangeTest, MaxBorrowableReadsTheAmount) {
    // A missing, null or empty amount reads as zero. Text and plain numbers are both accepted,
    // exponents too: "1e-8" gives 0.00000001. Keys other than amount are ignored.
    const std::vector<std::pair<json, double>> good{
        {{{"borrowLimit", "60"}}, 0.0},
        {{{"amount", nullptr}}, 0.0},
        {{{"amount", ""}}, 0.0},
        {{{"amount", "1.50000000"}}, 1.5},
        {{{"amount", 2.25}}, 2.25},
        {{{"amount", "0"}}, 0.0},
        {{{"amount", "1e-8"}, {"x", 1}}, 0.00000001},
    };
    auto cli = client();
    // The same client asks again after each change of answer, so a result kept from the row before
    // would fail the test.
    for (const auto& [answer, expected] : good) {
        server.on_json("GET", "/sapi/v1/margin/maxBorrowable", answer);
        EXPECT_DOUBLE_EQ(cli.max_borrowable("BTC", "BTCUSDC", false), expected) << answer.dump();
    }
    // Anything else must raise and not pass as zero, since a caller could not tell that from
    // "nothing to borrow". A single space is an error although the empty text is not. An answer
    // that is no object is refused even when a usable number sits in it, as in the bare text
    // "1.5".
    const std::vector<json> bad{
        {{"amount", "abc"}},
        {{"amount", " "}},
        {{"amount", json::array({1})}},
        {{"amount", {{"v", 1}}}},
        json::array(),
        json::array({{{"amount", "1"}}}),
        json("1.5"),
        json(nullptr),
    };
    for (const auto& answer : bad) {
        server.on_json("GET", "/sapi/v1/margin/maxBorrowable", answer);
        EXPECT_THROW(cli.max_borrowable("BTC", "BTCUSDC", false), ExchangeError) << answer.dump();
    }
}

// The type is upper-cased whatever its spelling, so "repay" goes out as REPAY, and an empty type
// goes out as an empty value. isIsolated and symbol are added for the isolated account alone, in
// that order, although the symbol is passed in each call.
TEST_F(ExchangeTest, BorrowRepayWritesAmountAndUpperCaseType) {
    server.on_json("POST", "/sapi/v1/margin/borrow-repay", {{"tranId", 100000001}});
    auto cli = client();
    EXPECT_EQ(cli.borrow_repay("USDC", 0.1, "repay", false, "BTCUSDC"), json({{"tranId", 100000001}}));
    cli.borrow_repay("BTC", 0.000123456789, "Borrow", true, "BTCUSDC");
    cli.borrow_repay("BTC", 2, "", false, "BTCUSDC");

    const auto reqs = calls();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(caller_params(reqs[0]), (WireParams{{"asset", "USDC"}, {"amount", "0.10000000"}, {"type", "REPAY"}}));
    EXPECT_EQ(caller_params(reqs[1]), (WireParams{{"asset", "BTC"},
                                                  {"amount", "0.00012346"},
                                                  {"type", "BORROW"},
                                                  {"isIsolated", "TRUE"},
                                                  {"symbol", "BTCUSDC"}}));
    EXPECT_EQ(caller_params(reqs[2]), (WireParams{{"asset", "BTC"}, {"amount", "2.00000000"}, {"type", ""}}));

    // From here on the same path refuses with status 400, while the client stays the same.
    server.on_json("POST", "/sapi/v1/margin/borrow-repay",
                   {{"code", -3015}, {"msg", "Repay amount exceeds borrow amount."}}, 400);
    // Caught by hand because the whole message is compared. It is built from status, path and
    // answer body and contains no query, so neither the signature nor the parameters end up in an
    // error text.
    try {
        cli.borrow_repay("USDC", 5, "REPAY", false, "BTCUSDC");
        ADD_FAILURE() << "expected an error";
    } catch (const ExchangeError& e) {
        EXPECT_EQ(std::string(e.what()), "HTTP 400 /sapi/v1/margin/borrow-repay -> "
                                         R"({"code":-3015,"msg":"Repay amount exceeds borrow amount."})");
    }
}

// No listing is scripted: two calls must make two requests, both DELETE. The cross account omits
// isIsolated here, unlike in the listing and the single cancels of the fallback.
TEST_F(ExchangeTest, BulkCancelThatSucceedsNeedsNoListing) {
    server.on_json("DELETE", "/sapi/v1/margin/openOrders", json::array({OPEN_ORDER}));
    auto cli = client();
    cli.cancel_open_orders("BTCUSDC", false);
    cli.cancel_open_orders("BTCUSDC", true);
    const auto reqs = calls();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs)
        EXPECT_EQ(r.method + " " + r.path, "DELETE /sapi/v1/margin/openOrders");
    EXPECT_EQ(caller_params(reqs[0]), (WireParams{{"symbol", "BTCUSDC"}}));
    EXPECT_EQ(caller_params(reqs[1]), (WireParams{{"symbol", "BTCUSDC"}, {"isIsolated", "TRUE"}}));
}

// One scenario for the fallback: what the bulk DELETE answers, what the listing then answers, and
// the order ids that must be cancelled one by one, as text and in listing order. An empty id list
// means that the client stops after the listing.
struct FallbackCase {
    const char* name;
    FakeResponse bulk;
    json listing;
    std::vector<std::string> cancelled_ids;
};

// When the bulk cancel fails, the client lists the open orders and sends one DELETE for each
// usable id. Ids that are missing or amount to nothing are passed over without an exception.
TEST_F(ExchangeTest, FailedBulkCancelFallsBackToSingleCancels) {
    const json skip = json(json::value_t::discarded);
    const FakeResponse rejected = FakeResponse::json_body({{"code", -2011}, {"msg", "Unknown order sent."}}, 400);
    // In the second row eight ids shrink to three: null, 0, "", "0" and 0.0 are skipped, and 12.0
    // is sent as "12". 26769564559 does not fit in 32 bits and must arrive with all its digits.
    // The third row shows that status 200 is not enough, because a body that is not JSON also
    // triggers the fallback. In the last row the order inside "rows" is left alone, since only a
    // top-level list counts.
    const std::vector<FallbackCase> cases{
        {"one order without id", rejected, json::array({open_order(skip), open_order(211842552)}), {"211842552"}},
        {"ids of every shape",
         rejected,
         json::array({open_order(26769564559LL), open_order("3345"), open_order(nullptr), open_order(0), open_order(""),
                      open_order("0"), open_order(0.0), open_order(12.0)}),
         {"26769564559", "3345", "12"}},
        {"bulk answer not JSON", FakeResponse{200, "<html/>", "text/html", {}, 0}, json::array({open_order(5)}), {"5"}},
        {"nothing open", rejected, json::array(), {}},
        {"listing not a list", rejected, json({{"rows", json::array({open_order(5)})}}), {}},
    };
    for (const bool isolated : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (isolated ? " isolated" : " cross"));
            server.clear_requests();
            // The handler keeps a reference into cases, so it may run only while that vector
            // exists.
            server.on("DELETE", "/sapi/v1/margin/openOrders", [&c](const RecordedRequest&) { return c.bulk; });
            server.on_json("GET", "/sapi/v1/margin/openOrders", c.listing);
            server.on_json("DELETE", "/sapi/v1/margin/order", {{"orderId", 1}, {"status", "CANCELED"}});
            // The client is new in each round, but the time offset cache is shared by the process
            // and log_lines is not emptied. The limit of one log line therefore holds for all ten
            // rounds together.
            auto cli = client();
            EXPECT_NO_THROW(cli.cancel_open_orders("BTCUSDC", isolated));
            EXPECT_TRUE(logs().size() <= 1u); // only the first time sync writes

            const auto reqs = calls();
            // Two requests are fixed, the bulk DELETE and the listing. The first scenario thus
            // expects three and the second five.
            ASSERT_EQ(reqs.size(), 2 + c.cancelled_ids.size());
            EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "DELETE /sapi/v1/margin/openOrders");
            EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "GET /sapi/v1/margin/openOrders");
            const std::string flag = isolated ? "TRUE" : "FALSE";
            EXPECT_EQ(caller_params(reqs[1]), (WireParams{{"symbol", "BTCUSDC"}, {"isIsolated", flag}}));
            // Single cancels name the account explicitly, FALSE included, as the listing does.
            for (std::size_t i = 0; i < c.cancelled_ids.size(); ++i) {
                const auto& r = reqs[2 + i];
                EXPECT_EQ(r.method + " " + r.path, "DELETE /sapi/v1/margin/order");
                EXPECT_EQ(caller_params(r),
                          (WireParams{{"symbol", "BTCUSDC"}, {"orderId", c.cancelled_ids[i]}, {"isIsolated", flag}}));
            }
        }
    }
}

// Of six listed orders, 1 and 3 are cancelled, 2 is refused by the exchange, and true, "x9" and
// 2.5 are no whole numbers. Each failure becomes one text in the returned list, in listing order,
// and the loop goes on to the next order.
TEST_F(ExchangeTest, FailedSingleCancelDoesNotStopTheOthers) {
    server.on_json("DELETE", "/sapi/v1/margin/openOrders", {{"code", -1000}}, 500);
    server.on_json("GET", "/sapi/v1/margin/openOrders",
                   json::array({open_order(1), open_order(2), open_order(true), open_order("x9"), open_order(2.5),
                                open_order(3)}));
    // The answer depends on the request, so a handler function is needed: id 2 is refused, the
    // others succeed.
    server.on("DELETE", "/sapi/v1/margin/order", [](const RecordedRequest& r) {
        return r.param("orderId") == "2" ? FakeResponse::json_body({{"code", -2011}}, 400)
                                         : FakeResponse::json_body({{"status", "CANCELED"}});
    });
    auto cli = client();
    // Declared outside the macro because the result is needed after it.
    std::vector<std::string> not_cancelled;
    EXPECT_NO_THROW(not_cancelled = cli.cancel_open_orders("BTCUSDC", false));
    // The orders left on the book are named with the reason, for the caller to report.
    EXPECT_THAT(not_cancelled,
                ElementsAre(R"(HTTP 400 /sapi/v1/margin/order -> {"code":-2011})",
                            "orderId is not a whole number: true", R"(orderId is not a whole number: "x9")",
                            "orderId is not a whole number: 2.5"));
    // These are the ids that reached the server, and 2 is among them although it was refused. The
    // three malformed ids are absent because they were turned down before a request was made.
    std::vector<std::string> cancelled;
    for (const auto& r : server.requests_to("/sapi/v1/margin/order"))
        cancelled.push_back(r.param("orderId"));
    EXPECT_THAT(cancelled, ElementsAre("1", "2", "3"));
    // The failed cancels leave no log line. The returned list is the place where a caller learns
    // of them.
    EXPECT_THAT(logs(), ElementsAre("⏱️ Time sync OK (cache 5m)."));
}

// Two failures do raise. If the listing fails, its own error comes through, status 429 here, and
// not the 400 of the bulk cancel that led to it.
TEST_F(ExchangeTest, CancelFallbackRaisesOnAFailedListingOrAForeignElement) {
    server.on_json("DELETE", "/sapi/v1/margin/openOrders", {{"code", -2011}, {"msg", "bulk"}}, 400);
    server.on_json("GET", "/sapi/v1/margin/openOrders", {{"code", -1003}, {"msg", "Too many requests."}}, 429);
    auto cli = client();
    try {
        cli.cancel_open_orders("BTCUSDC", true);
        ADD_FAILURE() << "expected an error";
    } catch (const ExchangeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  R"(HTTP 429 /sapi/v1/margin/openOrders -> {"code":-1003,"msg":"Too many requests."})");
    }

    // The bulk handler above still refuses, so the fallback runs again. The bare number is no
    // order object and raises when its turn comes: 4 has been cancelled by then and 6 is never
    // tried. An exception therefore does not mean that the book is unchanged.
    server.on_json("GET", "/sapi/v1/margin/openOrders", json::array({open_order(4), 211842552, open_order(6)}));
    server.on_json("DELETE", "/sapi/v1/margin/order", {{"status", "CANCELED"}});
    server.clear_requests();
    EXPECT_THROW(cli.cancel_open_orders("BTCUSDC", true), ExchangeError);
    const auto singles = server.requests_to("/sapi/v1/margin/order");
    ASSERT_EQ(singles.size(), 1u);
    EXPECT_EQ(singles[0].param("orderId"), "4");
}
