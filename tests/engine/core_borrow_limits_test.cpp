/*
 * Drives the engine's borrow-limit handling on the test thread, with no worker started: a direct
 * prefetch, single scheduler steps at chosen clock times, and the on-demand check. The fake
 * exchange answers each limit request from a map that the tests rewrite between calls. Results are
 * read back from three places: the engine's cached limits, the exact log lines, and the requests
 * the server recorded. The cache is also written directly, so a test can start from any earlier
 * state and see whether a call replaced it or left it alone.
 */
#include "core_fixture.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>

using namespace pellomar;
using namespace pellomar::testing;
using namespace std::chrono_literals;

namespace {

class BorrowLimitsTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The handler looks the answer up at request time, so changing the map takes effect on the
        // next request without registering the route again.
        server.on("GET", "/sapi/v1/margin/maxBorrowable", [this](const RecordedRequest& r) {
            std::lock_guard lock(limits_mutex);
            const auto it = limits.find(r.param("asset"));
            // An asset without an entry gets a zero amount, not an error. The cross-margin
            // prefetch test relies on this for ETH.
            if (it == limits.end()) return FakeResponse::json_body(json{{"amount", "0"}, {"borrowLimit", "0"}});
            return it->second;
        });
        limits_are("0.05000000", "500.00000000");
        price_is("65000.00000000");
        isolated_is(btcusdc_isolated({}, {0, 0, 100, 0}));
        make_engine();
    }

    void limits_are(const std::string& btc, const std::string& usdc) {
        std::lock_guard lock(limits_mutex);
        // The amount and borrowLimit differ on purpose in size: reading the wrong field would
        // cache 60 * 0.91 instead of 0.05 * 0.91 and fail the checks.
        limits["BTC"] = FakeResponse::json_body(json{{"amount", btc}, {"borrowLimit", "60"}});
        limits["USDC"] = FakeResponse::json_body(json{{"amount", usdc}, {"borrowLimit", "250000"}});
    }
    void limit_fails(const std::string& asset) {
        std::lock_guard lock(limits_mutex);
        // Replaces one asset's answer only. A later limits_are call rewrites both BTC and USDC,
        // which also ends a failure set here for either of them.
        limits[asset] = exchange_error(400, -3045, "The system does not have enough asset now.");
    }

    // A complete refresh asks twice, once per asset, hence the division. It rounds down, so a
    // refresh that stopped after its first request counts as 0; tests of failures count the raw
    // requests instead.
    std::size_t refreshes() const { return server.requests_to("/sapi/v1/margin/maxBorrowable").size() / 2; }

    // Runs one scheduler step in the caller's thread, so a refresh it triggers is finished, logged
    // and cached when this returns.
    void tick_at(UtcTime t) {
        clock->set_utc(t);
        engine->_tick_scheduler();
    }

    // Compares the pair, its assets and the two scaled limits only. The margin mode, the API key
    // and the flat flag are not covered and need their own checks.
    static void expect_cached(const BorrowLimits& c, const std::string& symbol, const std::string& base,
                              const std::string& quote, double max_base, double max_quote) {
        EXPECT_EQ(c.symbol, symbol);
        EXPECT_EQ(c.base, base);
        EXPECT_EQ(c.quote, quote);
        EXPECT_DOUBLE_EQ(c.max_base, max_base);
        EXPECT_DOUBLE_EQ(c.max_quote, max_quote);
    }

    std::mutex limits_mutex;
    std::map<std::string, FakeResponse> limits;
};

// Has to match the answer built in limit_fails: HTTP status, path, then the error body as compact
// JSON.
const std::string kBaseFailure =
    R"(HTTP 400 /sapi/v1/margin/maxBorrowable -> {"code":-3045,"msg":"The system does not have enough asset now."})";

} // namespace

TEST_F(BorrowLimitsTest, SafetyFactorClampsThePercentage) {
    struct Case {
        double leverage, factor, clamped;
    };
    // The factor is 1 - clamped / 100 with the percentage held to 0..99: 9 gives 0.91, -5 gives 1,
    // and 150 is cut to 99. The expected value is written as 1.0 - 0.99 because that subtraction
    // lands five representable steps from the literal 0.01, one more than EXPECT_DOUBLE_EQ
    // accepts.
    const std::vector<Case> cases = {
        {9, 0.91, 9},
        {0, 1, 0},
        {-5, 1, 0},
        {150, 1.0 - 0.99, 99},
        {99, 1.0 - 0.99, 99},
        {std::nan(""), 1.0, 0}, // a setting that is no number keeps nothing back
        {std::numeric_limits<double>::infinity(), 1.0 - 0.99, 99},
    };
    for (const auto& c : cases) {
        set_settings([&](RuntimeSettings& s) { s.leverage = c.leverage; });
        const auto [factor, clamped] = engine->_safety_factor();
        EXPECT_DOUBLE_EQ(factor, c.factor) << c.leverage;
        EXPECT_DOUBLE_EQ(clamped, c.clamped) << c.leverage;
    }
}

TEST_F(BorrowLimitsTest, PrefetchFillsTheCacheAndLogsLimitsAndPortfolio) {
    engine->_prefetch_maxborrowable_and_sync("BTCUSDC");

    // The cache holds limits already reduced by the safety factor, not the exchange's raw amounts:
    // 0.05 becomes 0.0455 and 500 becomes 455.
    expect_cached(TraderEngineTestAccess::cached(*engine), "BTCUSDC", "BTC", "USDC", 0.05 * 0.91, 500 * 0.91);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "⏱️ Time sync OK (cache 5m).",
                  "📦 Prefetch maxBorrowable OK (safety -9.00%) — BTC:0.045500  USDC:455.00",
                  "📊 Prefetch Portfolio BTCUSDC — pos=FLAT price=65000.00000000 | free: BTC 0.000000 USDC 100.00 | "
                  "debt: BTC 0.000000 USDC 0.00 | est_eq: 100.00 USDC",
              }));
    // The order matters: the time sync comes before the signed requests, then the two limits, and
    // only then the price and account reads that feed the portfolio line.
    EXPECT_EQ(server.request_lines(), (std::vector<std::string>{
                                          "GET /api/v3/time",
                                          "GET /sapi/v1/margin/maxBorrowable",
                                          "GET /sapi/v1/margin/maxBorrowable",
                                          "GET /api/v3/ticker/price",
                                          "GET /sapi/v1/margin/isolated/account",
                                      }));
    const auto asks = server.requests_to("/sapi/v1/margin/maxBorrowable");
    // The quote asset first; the isolated account names its pair.
    EXPECT_EQ(asks[0].param("asset"), "USDC");
    EXPECT_EQ(asks[1].param("asset"), "BTC");
    EXPECT_EQ(asks[0].param("isolatedSymbol"), "BTCUSDC");
    EXPECT_EQ(asks[0].header("X-MBX-APIKEY"), "test-key");
}

TEST_F(BorrowLimitsTest, PrefetchForCrossMarginSendsNoPair) {
    set_settings([](RuntimeSettings& s) {
        s.margin_mode = "cross";
        s.leverage = 150;
    });
    cross_is(cross_account(json::array({cross_row("USDC", {0, 0, 10, 0})})));
    engine->_prefetch_maxborrowable_and_sync("ETHUSDC");

    // ETH has no entry in the map and so reads 0, while the leverage of 150 is cut to 99 and
    // leaves 500 * 0.01 = 5 USDC.
    expect_cached(TraderEngineTestAccess::cached(*engine), "ETHUSDC", "ETH", "USDC", 0.0, 500 * (1.0 - 0.99));
    ASSERT_EQ(logs.starting_with("📦").size(), 1u);
    EXPECT_EQ(logs.starting_with("📦")[0], "📦 Prefetch maxBorrowable OK (safety -99.00%) — ETH:0.000000  USDC:5.00");
    // Comparing the whole key list proves that isolatedSymbol is absent, not merely empty.
    for (const auto& r : server.requests_to("/sapi/v1/margin/maxBorrowable"))
        EXPECT_EQ(r.param_keys(), (std::vector<std::string>{"asset", "timestamp", "recvWindow", "signature"}));
    EXPECT_EQ(server.requests_to("/sapi/v1/margin/account").size(), 1u);
}

TEST_F(BorrowLimitsTest, PrefetchFailures) {
    // A complete record for another pair, with values no answer here could produce, so even a
    // partial write by a failed refresh would show.
    const BorrowLimits previous{"ETHBTC", "ETH", "BTC", 1.5, 2.5, true, "test-key", true};

    // Keys missing: one warning, no request.
    TraderEngineTestAccess::cached(*engine) = previous;
    set_settings([](RuntimeSettings& s) { s.api_secret.clear(); });
    engine->_prefetch_maxborrowable_and_sync("BTCUSDC");
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"⚠️ Prefetch: API/Secret mancanti."});
    EXPECT_TRUE(server.requests().empty());
    expect_cached(TraderEngineTestAccess::cached(*engine), "ETHBTC", "ETH", "BTC", 1.5, 2.5);

    // The quote limit arrives, the base limit fails: the cache is not touched at all.
    set_settings([](RuntimeSettings& s) { s.api_secret = "test-secret"; });
    logs.clear();
    limit_fails("BTC");
    engine->_prefetch_maxborrowable_and_sync("BTCUSDC");
    EXPECT_EQ(logs.starting_with("❌"), std::vector<std::string>{"❌ Prefetch maxBorrowable ERR — " + kBaseFailure});
    // A failed limit read ends the prefetch: neither the success line nor the portfolio line
    // follows.
    EXPECT_TRUE(logs.starting_with("📦").empty());
    EXPECT_TRUE(logs.starting_with("📊").empty());
    expect_cached(TraderEngineTestAccess::cached(*engine), "ETHBTC", "ETH", "BTC", 1.5, 2.5);

    // An amount of the wrong kind is an error of the refresh, not of the worker.
    logs.clear();
    {
        std::lock_guard lock(limits_mutex);
        // The amount is an object where text is expected. The request itself succeeds, so the
        // failure arises while the value is read and must still end as a logged error.
        limits["BTC"] = FakeResponse::json_body(json{{"amount", json{{"value", "1"}}}});
    }
    engine->_prefetch_maxborrowable_and_sync("BTCUSDC");
    ASSERT_EQ(logs.starting_with("❌ Prefetch maxBorrowable ERR — ").size(), 1u);
    expect_cached(TraderEngineTestAccess::cached(*engine), "ETHBTC", "ETH", "BTC", 1.5, 2.5);
}

TEST_F(BorrowLimitsTest, PrefetchWithoutPriceStillWritesThePortfolioLine) {
    server.on("GET", "/api/v3/ticker/price",
              [](const RecordedRequest&) { return exchange_error(503, -1001, "Internal error."); });
    engine->_prefetch_maxborrowable_and_sync("BTCUSDC");
    // The limits are cached before the price is asked for, so a failing price cannot undo them. It
    // only removes the price and est_eq parts from the portfolio line.
    expect_cached(TraderEngineTestAccess::cached(*engine), "BTCUSDC", "BTC", "USDC", 0.05 * 0.91, 500 * 0.91);
    EXPECT_TRUE(logs.starting_with("❌").empty());
    EXPECT_EQ(logs.starting_with("📊"),
              std::vector<std::string>{"📊 Prefetch Portfolio BTCUSDC — pos=FLAT | free: BTC 0.000000 USDC 100.00 | "
                                       "debt: BTC 0.000000 USDC 0.00"});
}

TEST_F(BorrowLimitsTest, SchedulerRefreshesTenSecondsBeforeEachBoundary) {
    engine->enable_trading(true);
    struct Step {
        // Microseconds let the mixed minute, second and millisecond sums below convert implicitly
        // without loss.
        std::chrono::microseconds at; // after 12:00:00
        std::size_t refreshes;
    };
    // Boundaries fall on each fifth minute. At 4:49.9 nothing happens, 4:50 refreshes for 12:05,
    // and the steps up to 9:49.9 add nothing, including the one on the boundary itself; 9:50
    // refreshes for 12:10.
    const std::vector<Step> steps = {
        {4min + 49s + 900ms, 0}, {4min + 50s, 1},         {4min + 55s, 1}, {5min, 1},
        {5min + 200ms, 1},       {9min + 49s + 900ms, 1}, {9min + 50s, 2}, {9min + 59s, 2},
    };
    for (const auto& s : steps) {
        tick_at(noon() + s.at);
        EXPECT_EQ(refreshes(), s.refreshes) << (s.at.count() / 1e6) << " s after noon";
    }
    // After the step at 9:59 the boundary ahead is still 12:10, and the refresh already made is
    // recorded against that same boundary.
    EXPECT_EQ(TraderEngineTestAccess::next_sync(*engine), noon() + 10min);
    EXPECT_EQ(TraderEngineTestAccess::did_prefetch_for(*engine), noon() + 10min);
    EXPECT_EQ(logs.starting_with("📦 Prefetch maxBorrowable OK").size(), 2u);
}

TEST_F(BorrowLimitsTest, FailedRefreshWaitsForTheNextBoundary) {
    engine->enable_trading(true);
    limit_fails("USDC");
    // The braced list needs a single element type, so 0ms turns the whole-second sums into
    // milliseconds as well.
    for (const std::chrono::milliseconds at : {4min + 50s + 0ms, 4min + 51s + 0ms, 4min + 59s + 999ms, 5min + 0ms})
        tick_at(noon() + at);
    // USDC is asked first, so its failure stops the refresh after one request. The three later
    // steps do not retry before 12:05 has passed.
    EXPECT_EQ(server.requests_to("/sapi/v1/margin/maxBorrowable").size(), 1u);
    EXPECT_EQ(logs.starting_with("❌ Prefetch maxBorrowable ERR — ").size(), 1u);

    limits_are("0.05000000", "500.00000000");
    tick_at(noon() + 9min + 50s);
    // One request from the failed attempt plus two from the complete refresh for 12:10.
    EXPECT_EQ(server.requests_to("/sapi/v1/margin/maxBorrowable").size(), 3u);
    EXPECT_EQ(TraderEngineTestAccess::cached(*engine).symbol, "BTCUSDC");
}

TEST_F(BorrowLimitsTest, SchedulerIdlesWhileDisarmedOrDisconnected) {
    // Never armed.
    tick_at(noon() + 4min + 55s);
    EXPECT_FALSE(TraderEngineTestAccess::next_sync(*engine).has_value());

    // Armed but the site is offline.
    engine->enable_trading(true);
    connected = false;
    tick_at(noon() + 4min + 56s);
    EXPECT_FALSE(TraderEngineTestAccess::next_sync(*engine).has_value());

    // Disarmed after a boundary was set: it stays where it was.
    connected = true;
    // 12:03 lies outside the ten-second window, so this step sets the boundary to 12:05 without
    // sending a request.
    tick_at(noon() + 3min);
    ASSERT_EQ(TraderEngineTestAccess::next_sync(*engine), noon() + 5min);
    engine->enable_trading(false);
    // 9:55 would be inside the window before 12:10, so an armed engine would refresh here.
    tick_at(noon() + 9min + 55s);
    EXPECT_EQ(TraderEngineTestAccess::next_sync(*engine), noon() + 5min);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"🛡️ Armato: ignoro segnali precedenti, attendo il prossimo.",
                                                      "🛑 Disarmato."}));
}

TEST_F(BorrowLimitsTest, MissingKeysWarnOncePerBoundary) {
    set_settings([](RuntimeSettings& s) { s.api_key.clear(); });
    engine->enable_trading(true);
    for (const std::chrono::seconds at : {4min + 50s, 4min + 52s, 4min + 58s, 9min + 50s, 9min + 51s})
        tick_at(noon() + at);
    // Three steps fall in the window before 12:05 and two in the one before 12:10. An attempt
    // without keys uses up its boundary just as a real refresh does.
    EXPECT_EQ(logs.count("⚠️ Prefetch: API/Secret mancanti."), 2u);
}

TEST_F(BorrowLimitsTest, ReArmingInsideTheWindowDoesNotRefreshTwice) {
    engine->enable_trading(true);
    tick_at(noon() + 4min + 51s);
    engine->enable_trading(false);
    engine->enable_trading(true);
    tick_at(noon() + 4min + 53s);
    EXPECT_EQ(refreshes(), 1u);

    // Armed again inside the last ten seconds of a boundary not yet refreshed: refreshed at the first step.
    engine->enable_trading(false);
    // This disarmed step leaves the boundary at 12:05. The armed step at 9:57 must therefore move
    // on to 12:10 and refresh for it in one go.
    tick_at(noon() + 9min + 30s);
    engine->enable_trading(true);
    tick_at(noon() + 9min + 57s);
    EXPECT_EQ(refreshes(), 2u);
}

TEST_F(BorrowLimitsTest, SchedulerUsesTheSettingsPairUpperCased) {
    engine->enable_trading(true);
    for (const std::string symbol : {"", "btcusdc"}) {
        server.clear_requests();
        set_settings([&](RuntimeSettings& s) { s.symbol = symbol; });
        // Clearing the boundary makes the next step choose one from the clock. The two rounds use
        // 4:55 and 14:55, so they belong to different boundaries and the first refresh cannot
        // suppress the second.
        TraderEngineTestAccess::next_sync(*engine).reset();
        tick_at(noon() + (symbol.empty() ? 4min : 14min) + 55s);
        const auto asks = server.requests_to("/sapi/v1/margin/maxBorrowable");
        ASSERT_EQ(asks.size(), 2u) << "symbol '" << symbol << "'";
        EXPECT_EQ(asks[0].param("isolatedSymbol"), "BTCUSDC");
        EXPECT_EQ(TraderEngineTestAccess::cached(*engine).symbol, "BTCUSDC");
    }
}

// Limits belong to the account they were read for (pair, margin mode, API key), and size a new position only
// when they were read while that account was flat: the exchange lends beside a position only what is left.
TEST_F(BorrowLimitsTest, EnsureCachedAsksUnlessThisAccountsLimitsWereReadWhileFlat) {
    auto cli = synced_client();
    // The limits differ from the 0.0455 and 455 a refresh would store, so the checks can tell a
    // kept record from a newly read one.
    const BorrowLimits usable{"BTCUSDC", "BTC", "USDC", 0.01, 0.0, true, "test-key", true};
    struct Case {
        std::string name;
        BorrowLimits cached;
        // These defaults suit the common case: entries that give only a name and a record expect a
        // refresh without forcing one.
        bool fresh = false;
        bool asks = true;
    };
    // Copies the usable record and changes one field, so each case shows that this field alone is
    // enough to cause a new read.
    const auto with = [&](auto change) {
        BorrowLimits c = usable;
        change(c);
        return c;
    };
    const std::vector<Case> cases = {
        // A base limit above 0 is enough, whatever the quote limit.
        {"usable, quote limit 0", usable, false, false},
        {"base limit 0", with([](BorrowLimits& c) { c.max_base = 0.0; })},
        {"another pair", with([](BorrowLimits& c) { c.symbol = "ETHBTC"; })},
        {"cross margin", with([](BorrowLimits& c) { c.is_isolated = false; })},
        {"another API key", with([](BorrowLimits& c) { c.account = "other-key"; })},
        {"read beside a position", with([](BorrowLimits& c) { c.read_flat = false; })},
        {"a fresh read asked for", usable, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_requests();
        logs.clear();
        TraderEngineTestAccess::cached(*engine) = c.cached;
        // The last argument forces a read even when the cached record would do.
        engine->_ensure_cached(cli, "BTCUSDC", true, c.fresh);
        const BorrowLimits& now = TraderEngineTestAccess::cached(*engine);
        if (!c.asks) {
            EXPECT_TRUE(server.requests().empty());
            expect_cached(now, "BTCUSDC", "BTC", "USDC", 0.01, 0.0);
            continue;
        }
        // All fields replaced, read for this account while it reads flat; no time sync, price or account
        // request of its own.
        expect_cached(now, "BTCUSDC", "BTC", "USDC", 0.05 * 0.91, 500 * 0.91);
        EXPECT_TRUE(now.belongs_to("BTCUSDC", true, "test-key"));
        EXPECT_TRUE(now.read_flat);
        EXPECT_EQ(logs.lines(),
                  std::vector<std::string>{"📦 maxBorrowable on-demand (safety -9.00%) — BTC:0.045500  USDC:455.00"});
        EXPECT_EQ(exchange_calls(),
                  (std::vector<std::string>{"GET /sapi/v1/margin/maxBorrowable", "GET /sapi/v1/margin/maxBorrowable"}));
    }

    // Another pair in cross margin: asked for that pair, without an isolated pair.
    {
        std::lock_guard lock(limits_mutex);
        // Without this entry ETH would read 0. With it the cached base limit is 2.0 * 0.91 = 1.82.
        limits["ETH"] = FakeResponse::json_body(json{{"amount", "2.00000000"}, {"borrowLimit", "100"}});
    }
    server.clear_requests();
    engine->_ensure_cached(cli, "ETHUSDC", false);
    expect_cached(TraderEngineTestAccess::cached(*engine), "ETHUSDC", "ETH", "USDC", 2.0 * 0.91, 500 * 0.91);
    EXPECT_TRUE(TraderEngineTestAccess::cached(*engine).belongs_to("ETHUSDC", false, "test-key"));
    EXPECT_EQ(server.requests_to("/sapi/v1/margin/maxBorrowable")[0].param("asset"), "USDC");
    EXPECT_EQ(server.requests_to("/sapi/v1/margin/maxBorrowable")[0].param("isolatedSymbol"), "");
}

TEST_F(BorrowLimitsTest, EnsureCachedFailureIsLoggedAndKeepsTheCache) {
    auto cli = synced_client();
    TraderEngineTestAccess::cached(*engine) = BorrowLimits{"ETHBTC", "ETH", "BTC", 1.5, 2.5, true, "test-key", true};
    limit_fails("BTC");
    // Returning without an exception does not mean limits for BTCUSDC are held: the failure is
    // only logged and the ETHBTC record stays, so a caller has to check what the cache contains.
    EXPECT_NO_THROW(engine->_ensure_cached(cli, "BTCUSDC", true));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"⚠️ maxBorrowable on-demand FAIL — " + kBaseFailure});
    expect_cached(TraderEngineTestAccess::cached(*engine), "ETHBTC", "ETH", "BTC", 1.5, 2.5);
}
