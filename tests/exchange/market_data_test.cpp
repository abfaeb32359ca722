/*
 * Checks the public calls for price, symbol filters and candles, then the time-outs and the
 * certificate checks that signed calls are subject to as well. Most checks read server.requests()
 * directly and not through calls(), so an unwanted time request would show up in the counts.
 * Filters are cached per client and symbol, which is why the tests count requests to tell a cached
 * result from a fetched one. A bad status, a malformed body, a time-out and a failed handshake all
 * surface as ExchangeError, and some tests tell them apart by a piece of the message.
 */
#include "exchange_fixture.hpp"
#include "support/tls_peers.hpp"

using namespace pellomar;
using namespace pellomar::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Wraps filters in an exchangeInfo answer with one symbol. Null means that the filters key is left
// out, so a case that needs the key present with a null value has to build its answer by hand.
json filters_answer(json filters) {
    json symbol = {{"symbol", "BTCUSDC"}, {"status", "TRADING"}, {"baseAsset", "BTC"}, {"quoteAsset", "USDC"}};
    if (!filters.is_null()) symbol["filters"] = std::move(filters);
    return {{"timezone", "UTC"}, {"serverTime", 1565246363776LL}, {"symbols", json::array({symbol})}};
}

const json PRICE_FILTER = {{"filterType", "PRICE_FILTER"},
                           {"minPrice", "0.01000000"},
                           {"maxPrice", "1000000.00000000"},
                           {"tickSize", "0.01000000"}};
const json LOT_SIZE = {
    {"filterType", "LOT_SIZE"}, {"minQty", "0.00001000"}, {"maxQty", "9000.00000000"}, {"stepSize", "0.00001000"}};
// A step of zero is passed on as it stands. The client hands out the filter and does not judge its
// values.
const json MARKET_LOT_SIZE = {{"filterType", "MARKET_LOT_SIZE"},
                              {"minQty", "0.00000000"},
                              {"maxQty", "100.00000000"},
                              {"stepSize", "0.00000000"}};

} // namespace

// The price may come as text or as a plain number, with or without trailing zeros, and gives the
// same double.
TEST_F(ExchangeTest, TickerPriceIsAPublicCallReturningTheNumber) {
    auto cli = client();
    const std::vector<std::pair<json, double>> cases{
        {"65982.53000000", 65982.53}, {"65982.53", 65982.53}, {"0.00001234", 0.00001234}, {65982.5, 65982.5}};
    for (const auto& [price, expected] : cases) {
        server.on_json("GET", "/api/v3/ticker/price", {{"symbol", "BTCUSDC"}, {"price", price}});
        EXPECT_DOUBLE_EQ(cli.ticker_price("BTCUSDC"), expected) << price.dump();
    }
    // The query holds the symbol and nothing else, there is no key header, and no time request was
    // made. A public call must work without signing or clock sync.
    const auto r = server.requests().back();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.query, "symbol=BTCUSDC");
    EXPECT_FALSE(r.has_header("X-MBX-APIKEY"));
    EXPECT_EQ(time_requests(), 0u);
}

// The border lies at 400: a 201 is decoded like a 200, while the statuses from 400 up raise and
// carry their number in the message.
TEST_F(ExchangeTest, PublicCallsFailFrom400AndDecodeAnyLowerStatus) {
    server.on_json("GET", "/api/v3/ticker/price", {{"symbol", "BTCUSDC"}, {"price", "1.25000000"}}, 201);
    auto cli = client();
    EXPECT_DOUBLE_EQ(cli.ticker_price("BTCUSDC"), 1.25);

    for (int status : {400, 404, 418, 500, 503}) {
        server.on_json("GET", "/api/v3/ticker/price", {{"code", -1121}, {"msg", "Invalid symbol."}}, status);
        try {
            cli.ticker_price("NOPE");
            ADD_FAILURE() << status << " did not fail";
        } catch (const ExchangeError& e) {
            EXPECT_THAT(e.what(), HasSubstr(std::to_string(status)));
        }
    }
}

TEST_F(ExchangeTest, TickerPriceRejectsBadAnswers) {
    // Each fragment names what was wrong: the missing key, the unreadable value or the shape of
    // the answer. A missing, null or empty price is an error here, whereas max_borrowable reads
    // the same three as zero, because there is no sensible price to fall back on.
    const std::vector<std::pair<FakeResponse, const char*>> cases{
        {FakeResponse::json_body({{"symbol", "BTCUSDC"}}), "price"},
        {FakeResponse::json_body({{"price", "abc"}}), "abc"},
        {FakeResponse::json_body({{"price", ""}}), "price"},
        {FakeResponse::json_body({{"price", nullptr}}), "price"},
        {FakeResponse::json_body({{"price", json::array()}}), "price"},
        {FakeResponse::json_body(json::array({{{"price", "1"}}})), "object"},
        {FakeResponse{200, "<html>busy</html>", "text/html", {}, 0}, "JSON"},
        {FakeResponse{200, "", "application/json", {}, 0}, "JSON"},
    };
    auto cli = client();
    for (const auto& [answer, in_message] : cases) {
        server.on("GET", "/api/v3/ticker/price", [answer](const RecordedRequest&) { return answer; });
        try {
            cli.ticker_price("BTCUSDC");
            ADD_FAILURE() << answer.body << " did not fail";
        } catch (const ExchangeError& e) {
            EXPECT_THAT(e.what(), HasSubstr(in_message)) << answer.body;
        }
    }
}

TEST_F(ExchangeTest, FiltersAreKeyedByTypeAndCachedPerClientAndSymbol) {
    // LOT_SIZE comes twice and the later entry wins, so four filters give three keys and the step
    // is 0.1, not 0.00001000.
    server.on_json("GET", "/api/v3/exchangeInfo",
                   filters_answer({PRICE_FILTER,
                                   LOT_SIZE,
                                   MARKET_LOT_SIZE,
                                   {{"filterType", "LOT_SIZE"}, {"minQty", "0.1"}, {"stepSize", "0.1"}}}));
    auto cli = client();
    const SymbolFilters filters = cli.exchange_filters("BTCUSDC");
    EXPECT_EQ(filters["PRICE_FILTER"], PRICE_FILTER);
    EXPECT_EQ(filters["MARKET_LOT_SIZE"], MARKET_LOT_SIZE);
    EXPECT_EQ(filters["LOT_SIZE"]["stepSize"], "0.1");
    EXPECT_EQ(filters.size(), 3u);

    // Equal content alone would not prove a cache hit. The request count staying at one does.
    EXPECT_EQ(cli.exchange_filters("BTCUSDC"), filters);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].query, "symbol=BTCUSDC");
    EXPECT_FALSE(server.requests()[0].has_header("X-MBX-APIKEY"));

    // A second symbol has its own entry and costs one more request.
    cli.exchange_filters("ETHUSDC");
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].query, "symbol=ETHUSDC");

    // Another client has its own cache.
    auto other = client();
    other.exchange_filters("BTCUSDC");
    EXPECT_EQ(server.requests().size(), 3u);
}

// A symbol without a filters key is valid and gives an empty map. That empty result must count as
// cached, so the cache cannot take "empty" to mean "not loaded yet".
TEST_F(ExchangeTest, SymbolWithoutFiltersGivesACachedEmptyMap) {
    server.on_json("GET", "/api/v3/exchangeInfo", filters_answer(nullptr));
    auto cli = client();
    EXPECT_EQ(cli.exchange_filters("BTCUSDC"), json::object());
    EXPECT_EQ(cli.exchange_filters("BTCUSDC"), json::object());
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ExchangeTest, MalformedExchangeInfoRaisesAndCachesNothing) {
    json not_object_symbol = {{"symbols", json::array({"BTCUSDC"})}};
    // Two rows put a good PRICE_FILTER before a broken entry: the filters read up to that point
    // must not be kept. "filters null" differs from the valid case of a missing key and has to
    // raise.
    const std::vector<std::pair<const char*, FakeResponse>> cases{
        {"empty symbols", FakeResponse::json_body({{"symbols", json::array()}})},
        {"no symbols", FakeResponse::json_body({{"timezone", "UTC"}})},
        {"symbols a text", FakeResponse::json_body({{"symbols", "BTCUSDC"}})},
        {"symbol a text", FakeResponse::json_body(not_object_symbol)},
        {"filters an object", FakeResponse::json_body(filters_answer({{"LOT_SIZE", LOT_SIZE}}))},
        {"filters null", FakeResponse::json_body({{"symbols", json::array({{{"filters", nullptr}}})}})},
        {"filter a text", FakeResponse::json_body(filters_answer({PRICE_FILTER, "LOT_SIZE"}))},
        {"no filterType", FakeResponse::json_body(filters_answer({PRICE_FILTER, {{"stepSize", "0.1"}}}))},
        {"filterType a number", FakeResponse::json_body(filters_answer({{{"filterType", 3}}}))},
        {"answer a list", FakeResponse::json_body(json::array())},
        {"status 400", FakeResponse::json_body({{"code", -1121}, {"msg", "Invalid symbol."}}, 400)},
        {"not JSON", FakeResponse{200, "<html/>", "text/html", {}, 0}},
    };
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        server.clear_requests();
        server.on("GET", "/api/v3/exchangeInfo", [answer](const RecordedRequest&) { return answer; });
        // A new client for each case, so that the check on its cache speaks for this answer alone.
        auto cli = client();
        EXPECT_THROW(cli.exchange_filters("BTCUSDC"), ExchangeError);
        EXPECT_TRUE(cli._filters_cache.empty());
        EXPECT_THROW(cli.exchange_filters("BTCUSDC"), ExchangeError);
        // Two failing calls make two requests. A failure is not remembered, and a later good
        // answer can still be picked up.
        EXPECT_EQ(server.requests().size(), 2u);
    }
}

// The defaults ask for one day: 288 candles of 5 minutes are 1440 minutes. The explicit call
// covers the same span with 24 candles of one hour. Rows come back untouched, with integers and
// texts mixed as the exchange sent them.
TEST_F(ExchangeTest, KlinesAreAskedInOrderAndReturnedUnchanged) {
    const json rows = json::array(
        {json::array({1499040000000LL, "0.01634790", "0.80000000", "0.01575800", "0.01577100", "148976.11427815",
                      1499644799999LL, "2434.19055334", 308, "1756.87402397", "28.46694368", "0"})});
    server.on_json("GET", "/api/v3/klines", rows);
    auto cli = client();
    EXPECT_EQ(cli.klines_1d("BTCUSDC"), rows);
    EXPECT_EQ(cli.klines_1d("ETHUSDC", "1h", 24), rows);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].query, "symbol=BTCUSDC&interval=5m&limit=288");
    EXPECT_EQ(reqs[1].query, "symbol=ETHUSDC&interval=1h&limit=24");
    EXPECT_FALSE(reqs[0].has_header("X-MBX-APIKEY"));

    server.on_json("GET", "/api/v3/klines", {{"code", -1120}, {"msg", "Invalid interval."}}, 400);
    EXPECT_THROW(cli.klines_1d("BTCUSDC", "7m"), ExchangeError);
}

// Time-outs scaled by 0.2: public 2.0 s, candles 2.4 s, signed 4.0 s. One answer delay of 2.2 s lies
// between them, so it separates the three.
TEST_F(ExchangeTest, EachKindOfCallHasItsOwnTimeOut) {
    FakeResponse slow_price = FakeResponse::json_body({{"price", "1.0"}});
    slow_price.delay_s = 2.2;
    FakeResponse slow_rows = FakeResponse::json_body(json::array());
    slow_rows.delay_s = 2.2;
    FakeResponse slow_account = FakeResponse::json_body(json::object());
    slow_account.delay_s = 2.2;
    server.on("GET", "/api/v3/ticker/price", [slow_price](const RecordedRequest&) { return slow_price; });
    server.on("GET", "/api/v3/klines", [slow_rows](const RecordedRequest&) { return slow_rows; });
    server.on("GET", "/sapi/v1/margin/account", [slow_account](const RecordedRequest&) { return slow_account; });

    // Only the price call has a limit below the 2.2 s delay and must fail. The two calls after it
    // reuse the client, so a time-out must not leave it unusable.
    auto cli = client(0.2);
    try {
        cli.ticker_price("BTCUSDC");
        ADD_FAILURE() << "the price request did not time out";
    } catch (const ExchangeError& e) {
        // The missing first letter lets the check match both "Timeout" and "timeout".
        EXPECT_THAT(e.what(), HasSubstr("imeout")) << e.what();
    }
    EXPECT_EQ(cli.klines_1d("BTCUSDC"), json::array());
    // The time request that precedes this signed call is answered by the fixture without delay, so
    // the slow answer alone is measured against the limit.
    EXPECT_EQ(cli.margin_account_cross(), json::object());
}

// Public and signed calls alike go only to a server whose certificate chains to a trusted authority and
// names the host.
TEST_F(ExchangeTest, CallsReachOnlyATrustedServerForTheRightHost) {
    for (const TlsCase& c : standard_tls_cases()) {
        SCOPED_TRACE(c.name);
        // An offset cached by an earlier case would let the signed call skip its time request, and
        // the log line expected below would be missing.
        TimeOffsetCache::reset();
        TlsFake fake(c);
        fake.server().on_json("GET", "/api/v3/ticker/price", {{"symbol", "BTCUSDC"}, {"price", "65000.5"}});
        fake.server().on_json("GET", "/api/v3/time", {{"serverTime", local_ms()}});
        fake.server().on_json("GET", "/sapi/v1/margin/account", {{"userAssets", json::array()}});
        // Declared before the client, whose logger refers to it, so that it is destroyed after it.
        std::vector<std::string> lines;
        // Built by hand because client() points to the plain fixture server, while this one needs
        // the address and the authority file of the TLS server.
        BinanceMarginClient cli(
            TEST_KEY, TEST_SECRET, [&lines](const std::string& l) { lines.push_back(l); },
            ExchangeEndpoint{fake.base_url(), clock, 1.0, fake.ca_file()});
        if (c.connects) {
            EXPECT_DOUBLE_EQ(cli.ticker_price("BTCUSDC"), 65000.5);
            EXPECT_EQ(cli.margin_account_cross(), json({{"userAssets", json::array()}}));
            // Two calls but one line: the public call does not sync the clock, the signed one
            // does.
            EXPECT_THAT(lines, ElementsAre("⏱️ Time sync OK (cache 5m)."));
            continue;
        }
        try {
            cli.ticker_price("BTCUSDC");
            ADD_FAILURE() << "the public call went through";
        } catch (const ExchangeError& e) {
            EXPECT_THAT(e.what(), HasSubstr("SSL"));
        }
        try {
            cli.margin_account_cross();
            ADD_FAILURE() << "the signed call went through";
        } catch (const ExchangeError& e) {
            EXPECT_THAT(e.what(), HasSubstr("SSL"));
        }
        // The single line comes from the signed call. Its time request fails first and the client
        // falls back to the local clock, then the account request fails at the handshake as well.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], HasSubstr("⚠️ Time sync FAIL (fallback local): SSL"));
        // Nothing was recorded, so the connection broke off before any HTTP request, and the key
        // header and the signature did not reach the server.
        EXPECT_TRUE(fake.server().requests().empty());
    }
}
