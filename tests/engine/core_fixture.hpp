/*
 * Gives each engine test its own engine, with the settings, clock, connection flag, log and
 * exchange answers all held by the fixture. The free functions build JSON answers, the fixture's
 * helpers register them on the server, and a test then calls the engine and inspects the log and
 * the recorded requests. The base SetUp prepares settings and time but creates no engine, so a
 * test adjusts what it needs and then calls make_engine. An engine worker and the server's
 * handlers may run beside the test thread, which is why the shared state is locked or atomic.
 */
#pragma once

// A trading engine wired to a loopback fake exchange and a manual clock, with exchange answers shaped the
// way the real exchange sends them.

#include "common/clock.hpp"
#include "common/number_text.hpp"
#include "engine/trader_engine.hpp"
#include "support/engine_access.hpp"
#include "support/fake_http_server.hpp"
#include "support/manual_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellomar::testing {

// A thread-safe log sink that keeps every line.
class LogCapture {
public:
    // The returned function points back to this object, so the capture has to outlive everything
    // that logs through it.
    LogSink sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(_mutex);
            _lines.push_back(line);
        };
    }
    // Returns a copy made under the lock, so callers can walk through it while a worker keeps
    // logging.
    std::vector<std::string> lines() const {
        std::lock_guard lock(_mutex);
        return _lines;
    }
    // Lines that begin with `prefix`.
    std::vector<std::string> starting_with(const std::string& prefix) const {
        std::vector<std::string> out;
        // lines() takes the lock and releases it before the filtering starts. Locking here as well
        // would take the same non-recursive mutex twice.
        for (const auto& line : lines())
            if (line.starts_with(prefix)) out.push_back(line);
        return out;
    }
    // Counts lines equal to the whole text, unlike starting_with, which matches the beginning
    // only.
    std::size_t count(const std::string& line) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }
    void clear() {
        std::lock_guard lock(_mutex);
        _lines.clear();
    }

private:
    // Mutable because the const readers have to lock it too.
    mutable std::mutex _mutex;
    std::vector<std::string> _lines;
};

// One asset's amounts as the margin account lists them.
struct AssetAmounts {
    // The field order matters, as tests fill this type by position: {0, 0, 100, 0} means 100 free
    // and nothing borrowed, owed or locked.
    double borrowed = 0.0;
    double interest = 0.0;
    double free = 0.0;
    double locked = 0.0;
};

inline json isolated_side(const std::string& asset, const AssetAmounts& a) {
    // Debt includes the interest. With 100 free, 30 borrowed and 0.5 interest, netAsset is
    // "69.50000000" while totalAsset stays "100.00000000".
    const double net = a.free + a.locked - a.borrowed - a.interest;
    return json{{"asset", asset},
                {"borrowEnabled", true},
                {"borrowed", fixed(a.borrowed, 8)},
                {"free", fixed(a.free, 8)},
                {"interest", fixed(a.interest, 8)},
                {"locked", fixed(a.locked, 8)},
                {"netAsset", fixed(net, 8)},
                {"netAssetOfBtc", "0.00000000"},
                {"repayEnabled", true},
                {"totalAsset", fixed(a.free + a.locked, 8)}};
}

inline json isolated_row(const std::string& symbol, const std::string& base, const AssetAmounts& b,
                         const std::string& quote, const AssetAmounts& q) {
    // Only the pair and the two sides vary. The indexPrice is always 65000, whatever price_is sets
    // for the ticker.
    return json{{"baseAsset", isolated_side(base, b)},
                {"quoteAsset", isolated_side(quote, q)},
                {"symbol", symbol},
                {"isolatedCreated", true},
                {"enabled", true},
                {"marginLevel", "999.00000000"},
                {"marginLevelStatus", "EXCESSIVE"},
                {"indexPrice", "65000.00000000"},
                {"liquidatePrice", "0.00000000"},
                {"tradeEnabled", true}};
}

inline json isolated_account(const json& rows) {
    // The rows must already be a JSON array. The totals are constants and do not follow the rows,
    // so no test should expect them to add up.
    return json{{"assets", rows},
                {"totalAssetOfBtc", "0.00000000"},
                {"totalLiabilityOfBtc", "0.00000000"},
                {"totalNetAssetOfBtc", "0.00000000"}};
}

// The default pair BTCUSDC in the isolated account.
inline json btcusdc_isolated(const AssetAmounts& btc, const AssetAmounts& usdc) {
    return isolated_account(json::array({isolated_row("BTCUSDC", "BTC", btc, "USDC", usdc)}));
}

inline json cross_row(const std::string& asset, const AssetAmounts& a) {
    // A cross account lists single assets rather than pairs, so a test adds one row for each asset
    // it cares about. The amounts are text with eight decimals.
    return json{{"asset", asset},
                {"borrowed", fixed(a.borrowed, 8)},
                {"free", fixed(a.free, 8)},
                {"interest", fixed(a.interest, 8)},
                {"locked", fixed(a.locked, 8)},
                {"netAsset", fixed(a.free + a.locked - a.borrowed - a.interest, 8)}};
}

inline json cross_account(const json& rows) {
    // As in the isolated account, the totals and the margin level are fixed and independent of the
    // rows given.
    return json{{"borrowEnabled", true},
                {"marginLevel", "11.64405625"},
                {"totalAssetOfBtc", "6.82728457"},
                {"totalLiabilityOfBtc", "0.58633215"},
                {"totalNetAssetOfBtc", "6.24095242"},
                {"tradeEnabled", true},
                {"transferEnabled", true},
                {"userAssets", rows}};
}

inline json exchange_info(const std::string& symbol, const std::string& step, const std::string& tick) {
    // The step goes into LOT_SIZE and the tick into PRICE_FILTER, both as the text given.
    // MARKET_LOT_SIZE keeps a zero step, so a reader that picks the wrong filter gets a visibly
    // different value.
    return json{{"timezone", "UTC"},
                {"symbols", json::array({json{{"symbol", symbol},
                                              {"status", "TRADING"},
                                              {"filters", json::array({
                                                              {{"filterType", "PRICE_FILTER"},
                                                               {"minPrice", "0.01000000"},
                                                               {"maxPrice", "1000000.00000000"},
                                                               {"tickSize", tick}},
                                                              {{"filterType", "LOT_SIZE"},
                                                               {"minQty", "0.00001000"},
                                                               {"maxQty", "9000.00000000"},
                                                               {"stepSize", step}},
                                                              {{"filterType", "MARKET_LOT_SIZE"},
                                                               {"minQty", "0.00000000"},
                                                               {"maxQty", "100.00000000"},
                                                               {"stepSize", "0.00000000"}},
                                                          })}}})}};
}

inline json open_order(const std::string& side, const std::string& type, long long id = 211842552) {
    // Always a BTCUSDC order in isolated margin. Pass different ids when a test lists several
    // orders, since the default would give them all the same one.
    return json{{"clientOrderId", "qhcZw71gAkCCTv0t0k8LUK"},
                {"cummulativeQuoteQty", "0.00000000"},
                {"executedQty", "0.00000000"},
                {"isWorking", true},
                {"orderId", id},
                {"origQty", "0.30000000"},
                {"price", "0.00475010"},
                {"side", side},
                {"status", "NEW"},
                {"stopPrice", "0.00000000"},
                {"symbol", "BTCUSDC"},
                {"isIsolated", true},
                {"time", 1562040170089},
                {"timeInForce", "GTC"},
                {"type", type},
                {"updateTime", 1562040170089}};
}

inline json order_answer(const std::string& side, const std::string& type) {
    // Reports a new order with nothing executed, whatever the type, so it carries no fill amounts
    // even for a market order.
    return json{{"symbol", "BTCUSDC"},
                {"orderId", 26769564559},
                {"clientOrderId", "E156O3"},
                {"isIsolated", true},
                {"transactTime", 1713873075893},
                {"price", "0"},
                {"origQty", "0.001"},
                {"executedQty", "0"},
                {"cummulativeQuoteQty", "0"},
                {"status", "NEW"},
                {"timeInForce", "GTC"},
                {"type", type},
                {"side", side}};
}

inline FakeResponse exchange_error(int status, int code, const std::string& msg) {
    // The HTTP status and the exchange's own code are separate: (400, -3045, msg) answers with
    // status 400 and puts -3045 into the body.
    return FakeResponse::json_body(json{{"code", code}, {"msg", msg}}, status);
}

// Waits (briefly yielding) until `done` holds; false when it did not within a generous deadline.
inline bool eventually(const std::function<bool()>& done) {
    // Measured on the real steady clock, because the manual clock does not follow real time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the deadline, so one that already holds returns at once. A
    // condition that blocks is not interrupted.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// 2024-05-01 12:00:00 UTC.
inline UtcTime noon() {
    using namespace std::chrono;
    // Noon lies on a five-minute boundary, so offsets in the scheduler tests read directly as
    // distances: noon() + 4min + 50s is ten seconds before the next one.
    return sys_days{year{2024} / May / 1} + hours{12};
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The offset cache is reached through a static call and belongs to no fixture, so a value
        // left by an earlier test has to be cleared.
        TimeOffsetCache::reset();
        clock->set_utc(noon());
        // The exchange's clock agrees with ours: the offset stays 0.
        server.on("GET", "/api/v3/time", [this](const RecordedRequest&) {
            // The clock counts seconds and the exchange milliseconds: noon is sent as
            // 1714564800000. Reading the clock per request keeps the answer right after a test
            // moves the time.
            return FakeResponse::json_body(json{{"serverTime", static_cast<long long>(clock->now() * 1000)}});
        });
        settings.api_key = "test-key";
        settings.api_secret = "test-secret";
        settings.symbol = "BTCUSDC";
    }

    void TearDown() override {
        // Null when a test never made an engine or gave up its reference.
        if (engine) {
            // stop() returns without waiting for the worker, so the wait below is needed. It ends
            // when the fixture holds the last reference; a test that keeps its own copy of the
            // pointer would make it time out.
            engine->stop();
            // A worker still holding the engine would outlive the fake server and the captures.
            EXPECT_TRUE(eventually([this] { return engine.use_count() == 1; }));
        }
    }

    std::shared_ptr<TraderEngine> make_engine() {
        EngineOptions options;
        options.exchange = ExchangeEndpoint{server.base_url(), clock, 0.5};
        options.clock = clock;
        // The callbacks read the fixture's live fields, so changes to the settings or the
        // connection flag reach an existing engine at its next read.
        engine = std::make_shared<TraderEngine>(
            [this] {
                // The lock covers the count, the hook and the copy that is returned. The mutex is
                // not recursive, so a hook must not call set_settings or lock it again.
                std::lock_guard lock(settings_mutex);
                ++settings_reads;
                if (settings_hook) settings_hook();
                return settings;
            },
            logs.sink(), queue, [this] { return connected.load(); }, options);
        return engine;
    }

    // A client whose first time sync is behind it, with the log and the request record cleared.
    BinanceMarginClient synced_client() {
        // Uses the same keys that SetUp puts into the settings, so limits read through this client
        // belong to the account the engine is configured for.
        BinanceMarginClient cli = engine->_new_client("test-key", "test-secret");
        cli.sync_time();
        logs.clear();
        server.clear_requests();
        return cli;
    }

    void set_settings(const std::function<void(RuntimeSettings&)>& change) {
        // Held while the change runs, so the engine sees either the old settings or the complete
        // new ones.
        std::lock_guard lock(settings_mutex);
        change(settings);
    }

    void price_is(const std::string& price, const std::string& symbol = "BTCUSDC") {
        // Answers with this price whatever symbol the request names. Registering the same path
        // again later replaces the answer.
        server.on_json("GET", "/api/v3/ticker/price", json{{"symbol", symbol}, {"price", price}});
    }
    void isolated_is(const json& answer) { server.on_json("GET", "/sapi/v1/margin/isolated/account", answer); }
    void cross_is(const json& answer) { server.on_json("GET", "/sapi/v1/margin/account", answer); }

    // Requests other than the time sync, as "METHOD path".
    std::vector<std::string> exchange_calls() const {
        std::vector<std::string> out;
        for (const auto& line : server.request_lines())
            if (line != "GET /api/v3/time") out.push_back(line);
        return out;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::mutex settings_mutex;
    RuntimeSettings settings;
    std::function<void()> settings_hook; // runs inside every settings read, under settings_mutex
    int settings_reads = 0;
    // Atomic because the engine's callback reads it without taking settings_mutex.
    std::atomic<bool> connected{true};
    std::shared_ptr<SignalQueue> queue = std::make_shared<SignalQueue>();
    LogCapture logs;
    // Empty until make_engine is called. It is declared after the log, the queue and the settings
    // so that it is released before them.
    std::shared_ptr<TraderEngine> engine;
    // Last, so that it is destroyed first: its threads stop before anything its handlers touch goes away.
    FakeHttpServer server;
};

} // namespace pellomar::testing
