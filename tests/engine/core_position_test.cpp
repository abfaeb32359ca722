/*
 * Checks how the engine reads a long, short or flat position out of the debts in a margin account
 * answer, and how it writes that reading as one portfolio log line. Each test first sets the
 * exchange's answer with isolated_is, cross_is, price_is or server.on, then calls read or
 * snapshot, which go through the engine with a new client. Results are compared as a DebtPosition,
 * as recorded requests or as captured log lines. Requests and log lines pile up within a test, so
 * the order of calls matters, and logs are cleared where a fresh start is needed.
 */
#include "core_fixture.hpp"

using namespace pellomar;
using namespace pellomar::testing;

namespace {

// The amounts are totals per asset: borrowed includes interest, free includes locked. The
// initializers in the case tables follow this field order.
struct Expected {
    std::string pos;
    double borrowed_base, borrowed_quote, free_base, free_quote;
};

// Amounts are sums such as 0.01 + 0.002, so they are compared with EXPECT_DOUBLE_EQ, which allows
// for binary rounding. EXPECT rather than ASSERT lets one failing case report every wrong field,
// and the label tells which case it was.
void expect_position(const DebtPosition& got, const Expected& want, const std::string& label) {
    EXPECT_EQ(got.pos, want.pos) << label;
    EXPECT_DOUBLE_EQ(got.borrowed_base, want.borrowed_base) << label;
    EXPECT_DOUBLE_EQ(got.borrowed_quote, want.borrowed_quote) << label;
    EXPECT_DOUBLE_EQ(got.free_base, want.free_base) << label;
    EXPECT_DOUBLE_EQ(got.free_quote, want.free_quote) << label;
}

class PositionTest : public EngineTest {
protected:
    // The base fixture is set up first, and the engine must exist before read or snapshot
    // dereference it.
    void SetUp() override {
        EngineTest::SetUp();
        make_engine();
        synced_client();
    }
    // An exception from the engine passes straight through, which the tests of unreadable answers
    // rely on.
    DebtPosition read(bool is_isolated) {
        auto cli = engine->_new_client("test-key", "test-secret");
        return engine->_position_by_debt(cli, "BTCUSDC", is_isolated, "BTC", "USDC");
    }
    // Unlike read, this gives nothing back: the outcome, failures included, shows only in the
    // captured log.
    void snapshot(double price, const std::string& tag, bool is_isolated = true) {
        auto cli = engine->_new_client("test-key", "test-secret");
        engine->_log_portfolio_snapshot(cli, "BTCUSDC", is_isolated, "BTC", "USDC", price, tag);
    }
};

} // namespace

TEST_F(PositionTest, IsolatedAccountReadings) {
    // The four numbers of a side are borrowed, interest, free and locked. Here the quote side owes
    // 200 + 0.5 = 200.5 and holds 10 + 5 = 15, and the base side holds 0.01 + 0.002 = 0.012.
    const json usdc_debt_row = isolated_row("BTCUSDC", "BTC", {0, 0, 0.01, 0.002}, "USDC", {200, 0.5, 10, 5});
    json quote_null = usdc_debt_row;
    // With the quote debt blanked and the base amounts zeroed, only the 15 USDC held remains, so
    // the position is flat.
    quote_null["quoteAsset"]["borrowed"] = nullptr;
    quote_null["quoteAsset"]["interest"] = "";
    quote_null["baseAsset"]["locked"] = false;
    quote_null["baseAsset"]["free"] = 0;
    json no_base = usdc_debt_row;
    no_base.erase("baseAsset");
    json lower = isolated_row("btcusdc", "BTC", {0.3, 0, 0, 0}, "USDC", {0, 0, 0, 0});

    struct Case {
        std::string label;
        json answer;
        Expected want;
    };
    // Debt alone decides the position: quote debt reads long, base debt short, none flat. Quote
    // debt takes precedence when both exist, and holdings never make a flat account long.
    const std::vector<Case> cases = {
        {"own row", isolated_account(json::array({usdc_debt_row})), {"long", 0, 200.5, 0.012, 15}},
        {"only another pair's row is read as this pair's",
         isolated_account(json::array({isolated_row("ETHUSDC", "ETH", {1, 0, 2, 0}, "USDC", {0, 0, 7, 0})})),
         {"short", 1, 0, 2, 7}},
        {"matching row preferred over the first",
         isolated_account(
             json::array({isolated_row("ETHUSDC", "ETH", {1, 0, 2, 0}, "USDC", {0, 0, 7, 0}), usdc_debt_row})),
         {"long", 0, 200.5, 0.012, 15}},
        {"symbol of the row compared upper-cased", isolated_account(json::array({lower})), {"short", 0.3, 0, 0, 0}},
        {"assets empty, data used",
         json{{"assets", json::array()}, {"data", json::array({usdc_debt_row})}},
         {"long", 0, 200.5, 0.012, 15}},
        {"neither list", json{{"totalAssetOfBtc", "0.00000000"}}, {"flat", 0, 0, 0, 0}},
        {"interest alone is debt",
         isolated_account(json::array({isolated_row("BTCUSDC", "BTC", {}, "USDC", {0, 0.000001, 3, 0})})),
         {"long", 0, 0.000001, 0, 3}},
        {"debts on both sides read long",
         isolated_account(json::array({isolated_row("BTCUSDC", "BTC", {0.1, 0, 0, 0}, "USDC", {5, 0, 0, 0})})),
         {"long", 0.1, 5, 0, 0}},
        {"null, empty text, false and zero are 0", isolated_account(json::array({quote_null})), {"flat", 0, 0, 0, 15}},
        {"missing side counts as empty", isolated_account(json::array({no_base})), {"long", 0, 200.5, 0, 15}},
    };
    for (const auto& c : cases) {
        isolated_is(c.answer);
        expect_position(read(true), c.want, c.label);
    }
}

// The comparison is with the whole call list, so a second account request or a leftover call from
// the setup would fail it.
TEST_F(PositionTest, IsolatedMakesOneAccountRequestForThePair) {
    isolated_is(btcusdc_isolated({}, {}));
    read(true);
    ASSERT_EQ(exchange_calls(), std::vector<std::string>{"GET /sapi/v1/margin/isolated/account"});
    EXPECT_EQ(server.requests_to("/sapi/v1/margin/isolated/account")[0].param("symbols"), "BTCUSDC");
}

TEST_F(PositionTest, CrossAccountReadings) {
    struct Case {
        std::string label;
        json rows;
        Expected want;
    };
    // A repeated asset replaces the earlier row instead of adding to it: the USDC debt of 50
    // disappears and the holding is 1 + 2 = 3, not 103.
    const std::vector<Case> cases = {
        {"both assets",
         json::array({cross_row("BNB", {9, 0, 9, 9}), cross_row("BTC", {0.02, 0.0001, 0.5, 0.1}),
                      cross_row("USDC", {0, 0, 100, 20})}),
         {"short", 0.0201, 0, 0.6, 120}},
        {"base asset missing", json::array({cross_row("USDC", {50, 0, 100, 0})}), {"long", 0, 50, 0, 100}},
        {"later row of the same asset wins",
         json::array({cross_row("USDC", {50, 0, 100, 0}), cross_row("USDC", {0, 0, 1, 2})}),
         {"flat", 0, 0, 0, 3}},
        {"asset compared upper-cased",
         json::array({json{{"asset", "btc"}, {"borrowed", "1"}, {"free", "2"}}}),
         {"short", 1, 0, 2, 0}},
        {"no rows", json::array(), {"flat", 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        cross_is(cross_account(c.rows));
        expect_position(read(false), c.want, c.label);
    }
    // The cross request names no symbol; the rows for the pair are picked from the whole account.
    for (const auto& r : server.requests_to("/sapi/v1/margin/account"))
        EXPECT_EQ(r.param_keys(), (std::vector<std::string>{"timestamp", "recvWindow", "signature"}));
}

TEST_F(PositionTest, UnreadableAnswersRaise) {
    json text_amount = btcusdc_isolated({}, {});
    text_amount["assets"][0]["quoteAsset"]["borrowed"] = "abc";
    json object_amount = btcusdc_isolated({}, {});
    object_amount["assets"][0]["baseAsset"]["free"] = json{{"v", 1}};
    json assets_object = json{{"assets", json{{"BTCUSDC", 1}}}};
    json row_text = json{{"assets", json::array({"BTCUSDC"})}};
    json side_text = btcusdc_isolated({}, {});
    side_text["assets"][0]["baseAsset"] = "BTC";
    // Null or empty amounts count as 0, but text that is no number, or a container of the wrong
    // kind, must raise rather than pass for a flat position.
    for (const json& answer : {text_amount, object_amount, assets_object, row_text, side_text, json::array()}) {
        isolated_is(answer);
        EXPECT_THROW(read(true), std::exception) << answer.dump();
    }
    cross_is(cross_account(json::array({json{{"asset", "USDC"}, {"borrowed", json::array({1})}}})));
    EXPECT_THROW(read(false), std::exception);
    cross_is(json{{"userAssets", "USDC"}});
    EXPECT_THROW(read(false), std::exception);

    // This handler takes over from the answer set by isolated_is above.
    server.on("GET", "/sapi/v1/margin/isolated/account",
              [](const RecordedRequest&) { return exchange_error(500, -1000, "An unknown error occurred."); });
    try {
        read(true);
        // FAIL records the failure and returns without throwing, so the catch below sees only the
        // engine's exception.
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), std::string("HTTP 500 /sapi/v1/margin/isolated/account -> ") +
                                             R"({"code":-1000,"msg":"An unknown error occurred."})");
    }
}

// est_eq is holdings less debts, in quote: 500 + 0.01 * 65000 - 200.5 = 949.50.
TEST_F(PositionTest, PortfolioLineWithTagAndGivenPrice) {
    isolated_is(btcusdc_isolated({0, 0, 0.01, 0}, {200, 0.5, 450, 50}));
    snapshot(65000.0, "Prefetch");
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{
                  "📊 Prefetch Portfolio BTCUSDC — pos=LONG price=65000.00000000 | free: BTC 0.010000 USDC "
                  "500.00 | debt: BTC 0.000000 USDC 200.50 | est_eq: 949.50 USDC"});
    // A price was given: no price request.
    EXPECT_TRUE(server.requests_to("/api/v3/ticker/price").empty());
}

TEST_F(PositionTest, PortfolioLineFetchesAMissingPrice) {
    isolated_is(btcusdc_isolated({0.002, 0.000001, 0, 0}, {0, 0, 200, 0}));
    price_is("65982.53000000");
    // Zero and negative prices both mean that none was given. The base debt includes interest,
    // 0.002 + 0.000001 = 0.002001, so est_eq is 200 - 0.002001 * 65982.53 = 67.97. The tag is
    // trimmed.
    for (const double price : {0.0, -1.0}) {
        logs.clear();
        snapshot(price, "  AfterCloseBG ");
        EXPECT_EQ(logs.lines(), std::vector<std::string>{
                                    "📊 AfterCloseBG Portfolio BTCUSDC — pos=SHORT price=65982.53000000 | free: "
                                    "BTC 0.000000 USDC 200.00 | debt: BTC 0.002001 USDC 0.00 | est_eq: 67.97 USDC"});
    }
    // One request per snapshot: the price fetched for the first is not reused for the second.
    EXPECT_EQ(server.requests_to("/api/v3/ticker/price").size(), 2u);
    EXPECT_EQ(server.requests_to("/api/v3/ticker/price")[0].param("symbol"), "BTCUSDC");
}

// A failed price request is not an error for the log line: price and est_eq are left out, while
// the balances are still written.
TEST_F(PositionTest, PortfolioLineWithoutPriceOrTag) {
    cross_is(cross_account(json::array({cross_row("BTC", {0, 0, 0.5, 0}), cross_row("USDC", {0, 0, 10, 0})})));
    server.on("GET", "/api/v3/ticker/price",
              [](const RecordedRequest&) { return exchange_error(400, -1121, "Invalid symbol."); });
    snapshot(0.0, "", false);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"📊 Portfolio BTCUSDC — pos=FLAT | free: BTC 0.500000 USDC 10.00 | "
                                                     "debt: BTC 0.000000 USDC 0.00"});
}

TEST_F(PositionTest, PortfolioLineErrorsBecomeOneWarning) {
    json bad = btcusdc_isolated({}, {});
    bad["assets"][0]["quoteAsset"]["borrowed"] = "n/a";
    isolated_is(bad);
    snapshot(100.0, "Before");
    // ASSERT stops the test here if there is no line, since the next checks index the first one.
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_TRUE(logs.lines()[0].starts_with("⚠️ Portfolio log error: ")) << logs.lines()[0];
    EXPECT_NE(logs.lines()[0].find("n/a"), std::string::npos);

    logs.clear();
    server.on("GET", "/sapi/v1/margin/isolated/account",
              [](const RecordedRequest&) { return exchange_error(401, -2015, "Invalid API-key."); });
    snapshot(100.0, "Before");
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"⚠️ Portfolio log error: HTTP 401 "
                                                     "/sapi/v1/margin/isolated/account -> "
                                                     R"({"code":-2015,"msg":"Invalid API-key."})"});
}
