/*
 * Checks how the exchange client encodes, signs and sends its requests, against a fake HTTP server
 * and a clock that the tests move by hand. A signed call first brings the time offset up to date,
 * then stamps the parameters with local time plus that offset, signs them and sends them. The
 * offset, the time of the last sync and the time of the last success line are shared by all
 * clients through TimeOffsetCache, so tests that loop over answers reset it before each new
 * client. The later tests cover failures: bad or missing time answers, error statuses, oversized
 * answers, and a secret or key that must not leak into requests or messages.
 */
#include "common/http.hpp"
#include "common/number_text.hpp"
#include "exchange_fixture.hpp"

#include <algorithm>
#include <functional>

using namespace pellomar;
using namespace pellomar::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Success lines are compared whole, while a failure line is matched by its prefix because the
// cause follows it.
const std::string OK_LINE = "⏱️ Time sync OK (cache 5m).";
const std::string FAIL_PREFIX = "⚠️ Time sync FAIL (fallback local): ";

// Runs the call and returns the text of the runtime_error it throws. Another exception type is not
// caught here and fails the test by itself. ADD_FAILURE does not stop the test, so a call that
// throws nothing yields an empty text and the caller's own comparisons still run.
std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    ADD_FAILURE() << "expected an error";
    return {};
}

} // namespace

TEST(QueryEncoding, FormEncodesKeysAndValuesInMapOrder) {
    EXPECT_EQ(encode_query({}), "");
    // b stays before a: pairs keep the order in which they were given and are not sorted. The
    // signature covers this exact text, so a change of order would change the signature too.
    EXPECT_EQ(encode_query({{"b", "2"}, {"a", "1"}}), "b=2&a=1");
    // Integers are written in plain decimal, with a minus sign where needed and without separators
    // or exponent.
    EXPECT_EQ(encode_query({{"limit", 288LL}, {"n", -12LL}, {"big", 26769564559LL}}),
              "limit=288&n=-12&big=26769564559");
    // A blank becomes a plus sign, and & and = are escaped so that they cannot split the pair. The
    // é turns into its two UTF-8 bytes, %C3%A9, and the slash into %2F, while ~ _ . - stay as they
    // are.
    EXPECT_EQ(encode_query({{"note", "a b&c=d"}, {"k y", "é/~_.-"}}), "note=a+b%26c%3Dd&k+y=%C3%A9%2F~_.-");
}

TEST_F(ExchangeTest, SignReproducesTheExchangesPublishedExample) {
    auto cli = client();
    // The timestamp is part of the input because _sign adds nothing but the signature. Bringing in
    // the current time is left to _signed.
    const Params documented{
        {"symbol", "LTCBTC"}, {"side", "BUY"},  {"type", "LIMIT"},      {"timeInForce", "GTC"},
        {"quantity", "1"},    {"price", "0.1"}, {"recvWindow", 5000LL}, {"timestamp", 1499827319559LL}};
    // The signature is the last parameter and covers all the text before it. The fixed value also
    // ties this test to the fixture's secret: with another secret the digest would differ.
    EXPECT_EQ(cli._sign(documented),
              "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&recvWindow=5000&"
              "timestamp=1499827319559&signature=c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71");
}

TEST_F(ExchangeTest, FirstSignedCallSyncsTimeThenSendsKeysInOrder) {
    server.on_json("GET", "/sapi/v1/margin/openOrders", json::array());
    auto cli = client();
    EXPECT_EQ(cli._time_offset_ms, 0);

    const json answer = cli._signed("GET", "/sapi/v1/margin/openOrders", {{"symbol", "BTCUSDC"}});
    EXPECT_EQ(answer, json::array());
    // The time request must come first, since the timestamp of the signed request depends on its
    // result.
    EXPECT_THAT(server.request_lines(), ElementsAre("GET /api/v3/time", "GET /sapi/v1/margin/openOrders"));
    EXPECT_THAT(logs(), ElementsAre(OK_LINE));
    EXPECT_EQ(cli._time_offset_ms, 1500);
    // The sync writes the offset both to the client and to the shared cache, from which later
    // clients start.
    EXPECT_EQ(TimeOffsetCache::global_time_offset_ms, 1500);

    // The time request is not among calls(), so index 0 is the signed one.
    const auto r = calls().at(0);
    EXPECT_THAT(caller_params(r), ElementsAre(std::pair<std::string, std::string>("symbol", "BTCUSDC")));
    EXPECT_EQ(r.param("timestamp"), std::to_string(local_ms() + 1500));
    // Server time is public, so the request for it goes out without the API key.
    EXPECT_FALSE(server.requests_to("/api/v3/time")[0].has_header("X-MBX-APIKEY"));
}

TEST_F(ExchangeTest, TimestampIsLocalMillisecondsPlusOffsetTruncated) {
    auto cli = client();
    // In milliseconds this is 1'700'000'123'456.9. Truncation gives 456 at the end, where rounding
    // would give 457.
    clock->set(1'700'000'123.4569);
    EXPECT_EQ(cli._ts(), 1'700'000'123'456);
    // A negative offset, for a server behind the local clock, is added the same way: 123'456 less
    // 2000 leaves 121'456.
    cli._time_offset_ms = -2000;
    EXPECT_EQ(cli._ts(), 1'700'000'121'456);
}

TEST_F(ExchangeTest, OffsetIsReusedBelow300SecondsAndFetchedAgainAt300) {
    server.on_json("GET", "/sapi/v1/margin/account", json::object());
    auto cli = client();
    cli.margin_account_cross();
    ASSERT_EQ(time_requests(), 1u);

    // A new client starts from the shared offset, before any sync of its own.
    server_ahead_ms = 9000;
    auto later = client();
    EXPECT_EQ(later._time_offset_ms, 1500);

    // An age of 299.9 s is still inside the cache time, so neither of the two calls may ask for
    // the time again.
    clock->advance(299.9);
    later.margin_account_cross();
    later.margin_account_cross();
    EXPECT_EQ(time_requests(), 1u);
    EXPECT_EQ(calls().back().param("timestamp"), std::to_string(local_ms() + 1500));

    // Set outright rather than advanced by another 0.1, so that the age is exactly 300 and does
    // not depend on a sum of fractions. The limit itself already counts as expired.
    clock->set(START + 300.0);
    later.margin_account_cross();
    EXPECT_EQ(time_requests(), 2u);
    // The new offset is in place before the timestamp is made, so the call that triggers the sync
    // already uses it.
    EXPECT_EQ(calls().back().param("timestamp"), std::to_string(local_ms() + 9000));
    EXPECT_DOUBLE_EQ(TimeOffsetCache::global_time_sync_at, START + 300.0);
    // The second success line comes exactly 300 s after the first, which is enough for it to be
    // written.
    EXPECT_THAT(logs(), ElementsAre(OK_LINE, OK_LINE));

    // The first client catches up with the shared offset at its next check, without a request.
    EXPECT_EQ(cli._time_offset_ms, 1500);
    // An unforced sync within the cache time copies the shared offset into the client, so the
    // count of time requests stays at 2.
    cli.sync_time();
    EXPECT_EQ(cli._time_offset_ms, 9000);
    EXPECT_EQ(time_requests(), 2u);
}

// Forcing a sync passes over both limits, the age of the offset and the spacing of the success
// lines. Ten seconds after the first sync there is a second request, a second line and a new log
// time.
TEST_F(ExchangeTest, ForcedSyncFetchesAndLogsAgainWithinTheCacheTime) {
    auto cli = client();
    cli.sync_time();
    clock->advance(10.0);
    server_ahead_ms = -700;
    cli.sync_time(true);
    EXPECT_EQ(time_requests(), 2u);
    EXPECT_EQ(cli._time_offset_ms, -700);
    EXPECT_THAT(logs(), ElementsAre(OK_LINE, OK_LINE));
    EXPECT_DOUBLE_EQ(TimeOffsetCache::global_time_sync_log_at, START + 10.0);
}

// The spacing of the log lines is kept apart from the age of the offset. Here the last line is 299
// s old but no sync has been made, so the time is fetched and the line is left out.
TEST_F(ExchangeTest, SuccessLineIsWrittenAtMostOncePer300Seconds) {
    auto cli = client();
    TimeOffsetCache::global_time_sync_log_at = START - 299.0;
    cli.sync_time();
    EXPECT_EQ(time_requests(), 1u);
    EXPECT_EQ(cli._time_offset_ms, 1500);
    EXPECT_TRUE(logs().empty());
    // A suppressed line does not move the log time. If it did, frequent syncs could put off the
    // next line without end.
    EXPECT_DOUBLE_EQ(TimeOffsetCache::global_time_sync_log_at, START - 299.0);
}

TEST_F(ExchangeTest, ServerTimeAcceptsIntegerTextAndFloat) {
    const long long server_ms = 1'700'000'002'000;
    // The float ends in .9 and must be cut to 2000 ms ahead of the clock, where rounding would
    // give 2001.
    for (const json& value : {json(server_ms), json(std::to_string(server_ms)), json(1'700'000'002'000.9)}) {
        // Without the reset, the second and third value would not be fetched: the cached 2000 from
        // the first would satisfy the check and hide a fault.
        TimeOffsetCache::reset();
        server.on_json("GET", "/api/v3/time", {{"serverTime", value}});
        auto cli = client();
        cli.sync_time();
        EXPECT_EQ(cli._time_offset_ms, 2000) << value.dump();
    }
}

// One unusable answer to the time request, with a word that the logged failure line must contain.
struct BadTimeAnswer {
    const char* name;
    FakeResponse answer;
    const char* in_message;
};

TEST_F(ExchangeTest, FailedSyncLogsKeepsOffsetStillSendsAndRetriesNextTime) {
    const std::vector<BadTimeAnswer> cases{
        {"status 500", FakeResponse::json_body({{"code", -1000}, {"msg", "Internal error"}}, 500), "500"},
        {"status 404", FakeResponse{404, "<html>Not Found</html>", "text/html", {}, 0}, "404"},
        {"not JSON", FakeResponse{200, "<html>maintenance</html>", "text/html", {}, 0}, "JSON"},
        {"no serverTime", FakeResponse::json_body({{"time", 1}}), "serverTime"},
        {"serverTime text", FakeResponse::json_body({{"serverTime", "soon"}}), "serverTime"},
        {"serverTime null", FakeResponse::json_body({{"serverTime", nullptr}}), "serverTime"},
        {"serverTime list", FakeResponse::json_body({{"serverTime", json::array({1, 2})}}), "serverTime"},
        {"answer a list", FakeResponse::json_body(json::array({1499827319559LL})), "object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimeOffsetCache::reset();
        // An offset from earlier, different from both 0 and the fixture's 1500, so that it is
        // clear which value the client used. The sync time stays at 0, which makes a sync due.
        TimeOffsetCache::global_time_offset_ms = 400;
        server.clear_requests();
        log_lines.clear();
        // The handler refers to c, an element of cases, which outlives the requests made in this
        // pass.
        server.on("GET", "/api/v3/time", [&c](const RecordedRequest&) { return c.answer; });
        server.on_json("GET", "/sapi/v1/margin/account", {{"userAssets", json::array()}});

        auto cli = client();
        EXPECT_EQ(cli.margin_account_cross(), json({{"userAssets", json::array()}}));
        // The signed call goes out in spite of the failed sync, stamped with the old offset of
        // 400.
        EXPECT_EQ(calls().back().param("timestamp"), std::to_string(local_ms() + 400));
        auto lines = logs();
        // The size must hold before lines[0] is read, so this check ends the test when it fails.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], StartsWith(FAIL_PREFIX));
        EXPECT_THAT(lines[0], HasSubstr(c.in_message));
        EXPECT_EQ(TimeOffsetCache::global_time_offset_ms, 400);
        // A failure leaves the sync time untouched, so the offset still counts as expired and the
        // next call tries again.
        EXPECT_DOUBLE_EQ(TimeOffsetCache::global_time_sync_at, 0.0);

        cli.margin_account_cross();
        EXPECT_EQ(time_requests(), 2u);
        // Failure lines are not spaced out as success lines are: two failures in the same instant
        // give two lines.
        EXPECT_EQ(logs().size(), 2u);
    }
}

TEST_F(ExchangeTest, SyncNeverThrowsWhenTheExchangeIsUnreachable) {
    int dead_port = 0;
    {
        // The server is created for its port number and destroyed at the end of the block, which
        // leaves a port with no listener.
        FakeHttpServer gone;
        dead_port = gone.port();
    }
    // Built by hand because the fixture's client talks to the server that is running.
    BinanceMarginClient cli(
        TEST_KEY, TEST_SECRET, [this](const std::string& l) { log_lines.push_back(l); },
        ExchangeEndpoint{"http://127.0.0.1:" + std::to_string(dead_port), clock, 0.2});
    EXPECT_NO_THROW(cli.sync_time());
    EXPECT_NO_THROW(cli.sync_time(true));
    // Counted before the signed call below, which tries to sync once more and would add a line.
    ASSERT_EQ(log_lines.size(), 2u);
    EXPECT_THAT(log_lines[0], StartsWith(FAIL_PREFIX));
    // The signed call itself then fails with the transport error.
    EXPECT_THROW(cli.margin_account_cross(), ExchangeError);

    // A client without a log sink stays silent rather than failing.
    BinanceMarginClient quiet(TEST_KEY, TEST_SECRET, nullptr,
                              ExchangeEndpoint{"http://127.0.0.1:" + std::to_string(dead_port), clock, 0.2});
    EXPECT_NO_THROW(quiet.sync_time());
}

// Any status but 200 is an error, even 201 with a well-formed order in it. The message carries the
// status, the path and the body word for word, so an empty body leaves it ending in the arrow and
// a blank.
TEST_F(ExchangeTest, SignedCallsSucceedOnlyOnStatus200) {
    const std::string body = R"({"code":-2010,"msg":"Account has insufficient balance for requested action."})";
    struct Case {
        int status;
        std::string body;
    };
    for (const Case& c : {Case{400, body}, Case{201, R"({"orderId":1})"}, Case{500, ""}, Case{429, "Too many"}}) {
        SCOPED_TRACE(c.status);
        server.clear_requests();
        server.on("POST", "/sapi/v1/margin/order", [&c](const RecordedRequest&) {
            return FakeResponse{c.status, c.body, "application/json", {}, 0};
        });
        auto cli = client();
        EXPECT_EQ(message_of([&] { cli.market_buy_qty("BTCUSDC", 0.001, false, true, true); }),
                  "HTTP " + std::to_string(c.status) + " /sapi/v1/margin/order -> " + c.body);
        // Exactly one request per order, also after 500 and 429: sending it again by itself could
        // buy twice.
        EXPECT_THAT(server.request_lines(), ::testing::Contains("POST /sapi/v1/margin/order").Times(1));
        EXPECT_EQ(calls().size(), 1u);
    }

    // Status 200 alone is not enough, as the body must also parse as JSON.
    server.on("POST", "/sapi/v1/margin/order", [](const RecordedRequest&) {
        return FakeResponse{200, "<html>oops</html>", "text/html", {}, 0};
    });
    auto cli = client();
    EXPECT_THAT(message_of([&] { cli.market_buy_qty("BTCUSDC", 0.001, false, true, true); }), HasSubstr("JSON"));
}

// An error answer goes into the message, and from there into the log: a long one is cut to its first
// four kilobytes and says how much was left out.
TEST_F(ExchangeTest, ALongErrorAnswerIsCutInTheMessage) {
    // Far longer than the limit, with BEGIN marking the start, which is the part that must survive
    // the cut.
    const std::string long_text = "BEGIN" + std::string(100'000, 'q');
    struct Case {
        const char* name;
        std::string method, path;
        FakeResponse answer;
        std::function<void(BinanceMarginClient&)> call;
        std::string start; // how the message begins
    };
    const auto ticker = [](BinanceMarginClient& c) { c.ticker_price("BTCUSDC"); };
    const auto order = [](BinanceMarginClient& c) { c.market_buy_qty("BTCUSDC", 0.001, false, true, true); };
    const std::vector<Case> cases = {
        {"public call, error status", "GET", "/api/v3/ticker/price", FakeResponse{500, long_text, "text/plain", {}, 0},
         ticker, "HTTP 500 /api/v3/ticker/price -> BEGINqqq"},
        {"signed call, error status", "POST", "/sapi/v1/margin/order",
         FakeResponse{400, long_text, "text/plain", {}, 0}, order, "HTTP 400 /sapi/v1/margin/order -> BEGINqqq"},
        // An unclosed text: the decoder quotes all of it as what it read last.
        {"public call, not JSON", "GET", "/api/v3/ticker/price",
         FakeResponse{200, "\"" + long_text, "application/json", {}, 0}, ticker,
         "answer of /api/v3/ticker/price is not JSON: "},
        {"signed call, not JSON", "POST", "/sapi/v1/margin/order",
         FakeResponse{200, "\"" + long_text, "application/json", {}, 0}, order,
         "answer of /sapi/v1/margin/order is not JSON: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.on(c.method, c.path, [answer = c.answer](const RecordedRequest&) { return answer; });
        auto cli = client();
        // Allowed are the expected beginning, up to ANSWER_TEXT_LIMIT bytes of text, and 32 bytes
        // of room for the note about what was left out.
        const std::string message = message_of([&] { c.call(cli); });
        // Compared piecewise, so that a failure does not print a hundred kilobytes.
        EXPECT_LE(message.size(), c.start.size() + ANSWER_TEXT_LIMIT + 32);
        EXPECT_EQ(message.substr(0, c.start.size()), c.start);
        EXPECT_NE(message.find("BEGINqqq"), std::string::npos) << message.substr(0, 200);
        // On failure the last 80 bytes are shown. The min keeps the unsigned subtraction from
        // wrapping when the message is shorter than that.
        EXPECT_TRUE(message.ends_with(" more bytes]"))
            << message.substr(message.size() - std::min<std::size_t>(message.size(), 80));
    }
}

// No answer is held beyond the common cap, whatever kind of call asked for it: a longer one fails the call
// without being read to its end, even when it is well-formed.
TEST_F(ExchangeTest, AnAnswerBeyondTheCapFailsTheCall) {
    // The object with one more member, a text that takes it past the cap.
    const auto padded = [](const std::string& members) {
        // The padding alone is as long as the cap, so the other characters take the body beyond
        // it. It remains valid JSON with the expected member, which leaves its size as the reason
        // to fail.
        return FakeResponse{
            200, "{" + members + R"(,"pad":")" + std::string(MAX_ANSWER_BYTES, 'x') + "\"}", "application/json", {}, 0};
    };
    server.on("GET", "/api/v3/ticker/price", [&](const RecordedRequest&) { return padded(R"("price":"65000.5")"); });
    server.on("GET", "/sapi/v1/margin/account", [&](const RecordedRequest&) { return padded(R"("userAssets":[])"); });
    // Time enough to serve 16 MiB on a loaded machine under a sanitizer: the cap must end the call, not the clock.
    auto cli = client(3.0);
    const std::string cap = "answer larger than " + std::to_string(MAX_ANSWER_BYTES) + " bytes";
    EXPECT_THAT(message_of([&] { cli.ticker_price("BTCUSDC"); }), HasSubstr(cap));
    EXPECT_THAT(message_of([&] { cli.margin_account_cross(); }), HasSubstr(cap));
    EXPECT_EQ(calls().size(), 2u);
}

// Setting a key that is already there replaces its value and keeps its place. The caller's 1 gives
// way to the real timestamp in first position, and recvWindow and signature follow behind.
TEST_F(ExchangeTest, CallerTimestampKeyIsOverwrittenInPlace) {
    server.on_json("GET", "/x", json::object());
    auto cli = client();
    cli._signed("GET", "/x", {{"timestamp", 1LL}, {"symbol", "BTCUSDC"}});
    const auto r = calls().at(0);
    EXPECT_THAT(r.param_keys(), ElementsAre("timestamp", "symbol", "recvWindow", "signature"));
    EXPECT_EQ(r.param("timestamp"), std::to_string(local_ms() + 1500));
}

TEST_F(ExchangeTest, SecretIsOnlyEverTheHmacKey) {
    server.on_json("GET", "/sapi/v1/margin/account", {{"userAssets", json::array()}});
    // The refusals below make the client produce error texts, which are searched for the secret as
    // well as the requests.
    server.on_json("POST", "/sapi/v1/margin/order", {{"code", -2010}, {"msg", "insufficient"}}, 400);
    server.on_json("DELETE", "/sapi/v1/margin/openOrders", {{"code", -2011}, {"msg", "Unknown order"}}, 400);
    server.on_json("GET", "/sapi/v1/margin/openOrders", json::array({{{"orderId", 7}}}));
    server.on_json("DELETE", "/sapi/v1/margin/order", {{"code", -2011}}, 400);
    // A price that is not a number, so that ticker_price fails on a 200 answer too.
    server.on_json("GET", "/api/v3/ticker/price", {{"price", "x"}});

    auto cli = client();
    std::vector<std::string> messages;
    cli.margin_account_cross();
    messages.push_back(message_of([&] { cli.place_oco_sl_tp("BTCUSDC", "SELL", 1, 2, 1, 0.9, true, true); }));
    // Called without message_of: the refused cancels must not throw, or the test would end here.
    cli.cancel_open_orders("BTCUSDC", false);
    messages.push_back(message_of([&] { cli.ticker_price("BTCUSDC"); }));
    // The forced sync now fails and adds a failure line, so both kinds of log line are searched.
    server.on_json("GET", "/api/v3/time", json::object(), 503);
    cli.sync_time(true);

    // A lower bound, so that the loop below cannot pass merely because few requests were made.
    ASSERT_GE(server.requests().size(), 7u);
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.query.find(TEST_SECRET), std::string::npos) << r.path;
        EXPECT_EQ(r.body.find(TEST_SECRET), std::string::npos) << r.path;
        for (const auto& [name, value] : r.headers)
            EXPECT_EQ(value.find(TEST_SECRET), std::string::npos) << name;
    }
    ASSERT_EQ(logs().size(), 2u);
    for (const auto& line : logs())
        EXPECT_EQ(line.find(TEST_SECRET), std::string::npos) << line;
    for (const auto& m : messages)
        EXPECT_EQ(m.find(TEST_SECRET), std::string::npos) << m;
}

TEST_F(ExchangeTest, ApiKeyWithALineBreakIsRefusedRatherThanInjectingHeaders) {
    server.on_json("GET", "/sapi/v1/margin/account", json::object());
    BinanceMarginClient cli("key\r\nX-Injected: 1", TEST_SECRET, nullptr, ExchangeEndpoint{server.base_url(), clock});
    EXPECT_THROW(cli.margin_account_cross(), ExchangeError);
    // The signed request must not reach the server at all. The time request may, as it carries no
    // key, and the loop below looks through whatever arrived.
    EXPECT_TRUE(calls().empty());
    for (auto& r : server.requests())
        EXPECT_FALSE(r.has_header("X-Injected")) << r.path;

    // The key is sent exactly as given otherwise, blanks included.
    BinanceMarginClient spaced(" key ", TEST_SECRET, nullptr, ExchangeEndpoint{server.base_url(), clock});
    EXPECT_EQ(spaced._headers(), (std::map<std::string, std::string>{{"X-MBX-APIKEY", " key "}}));
}
