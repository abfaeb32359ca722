// Faults at every step of a trade and of a monitor pass: the exchange answering 5xx, not answering in
// time, answering with something that is not JSON or with fields of the wrong type, and the mail server
// refusing or vanishing. Each fault leaves its own line (or none where the step shrugs it off), nothing
// is lost on the exchange, the engine's records stand as they should, and the next trade or pass works.
#include "core_fixture.hpp"
#include "support/smtp_peer.hpp"
#include "trade_fixture.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <optional>

using namespace pellomar;
using namespace pellomar::testing;
using namespace pellomar::testing::routes;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

const std::string kSecret = "Sx9-hmac-key-only-Q3";

const std::string kSync = "⏱️ Time sync OK (cache 5m).";
const std::string kSyncFail = "⚠️ Time sync FAIL (fallback local): ";
const std::string kPortfolioError = "⚠️ Portfolio log error: ";
const std::string kOcoLine = "🛡️🎯 OCO SL/TP: SL=50400.00000000 TP=49400.00000000";

// Time-outs are provoked by shrinking the client's time-outs a hundredfold (0.1 s public, 0.2 s signed)
// and answering later than that.
constexpr double kShortTimeouts = 0.01;
constexpr double kLateAnswerS = 0.5;

// The engine's clock for tests that drive the worker loop on their own thread: the loop's pause at the
// end of a pass also stops the loop, so every run of `_run` is exactly one pass.
class OnePassClock final : public Clock {
public:
    OnePassClock(std::shared_ptr<ManualClock> inner, std::atomic<bool>& stop) : _inner(std::move(inner)), _stop(stop) {}
    double now() const override { return _inner->now(); }
    UtcTime now_utc() const override { return _inner->now_utc(); }
    void sleep(double seconds) override {
        _inner->sleep(seconds);
        if (seconds == kLoopPause) _stop = true;
    }

private:
    static constexpr double kLoopPause = 0.2;
    std::shared_ptr<ManualClock> _inner;
    std::atomic<bool>& _stop;
};

// An error message as a fault produces it: exactly a text, a text it begins with (the JSON reader's
// own wording follows), or a text it contains (time-outs, worded by libcurl).
struct Message {
    enum Kind { exact, starts, contains } kind;
    std::string text;
};

Matcher<std::string> line_of(const std::string& prefix, const Message& message) {
    switch (message.kind) {
    case Message::exact:
        return Eq(prefix + message.text);
    case Message::starts:
        return StartsWith(prefix + message.text);
    case Message::contains:
        break;
    }
    return AllOf(StartsWith(prefix), HasSubstr(message.text));
}

struct Fault {
    std::string name;
    FakeResponse answer;
    Message message;
    bool late = false; // the client must give up waiting
};

// The faults any request can meet, whatever it asks for.
std::vector<Fault> transport_faults(const std::string& path) {
    return {
        {"503",
         FakeResponse{503, "<html>Service Unavailable</html>", "text/html", {}, 0.0},
         {Message::exact, "HTTP 503 " + path + " -> <html>Service Unavailable</html>"}},
        {"time-out",
         FakeResponse{200, "{}", "application/json", {}, kLateAnswerS},
         {Message::contains, "Timeout was reached"},
         true},
        {"not JSON",
         FakeResponse{200, "<html>OK</html>", "text/html", {}, 0.0},
         {Message::starts, "answer of " + path + " is not JSON: "}},
    };
}

Fault wrong(const std::string& name, const json& answer, const std::string& message) {
    return {name, FakeResponse::json_body(answer), {Message::exact, message}};
}

// The request a fault replaces: the nth (counted from 1) request to method and path that `only` accepts,
// or every such request when nth is 0.
struct Target {
    std::string method;
    std::string path;
    int nth = 1;
    std::function<bool(const RecordedRequest&)> only = {};
    std::string route() const { return method + " " + path; }
};

std::function<bool(const RecordedRequest&)> order_type(const std::string& type) {
    return [type](const RecordedRequest& r) { return r.param("type") == type; };
}
// The close and the open differ in their side effect: a close only repays, an open may borrow.
bool is_close(const RecordedRequest& r) {
    return r.param("type") == "MARKET" && r.param("sideEffectType") == "AUTO_REPAY";
}
bool is_open(const RecordedRequest& r) {
    return r.param("type") == "MARKET" && r.param("sideEffectType") == "AUTO_BORROW_REPAY";
}

// A BTCUSDC account at 50000 with borrowing limits of 0.1 BTC and 500 USDC (9 % kept back), stop-loss
// 0.8 % and take-profit 1.2 %. Every case gets a fresh engine whose loop the test runs pass by pass.
class FaultTest : public TradeFixture {
public:
    // The case tables below arrange and check through the fixture.
    using TradeFixture::clock;
    using TradeFixture::engine;
    using TradeFixture::exchange;
    using TradeFixture::logs;
    using TradeFixture::posts_to;
    using TradeFixture::settings;

    void SetUp() override {
        TradeFixture::SetUp();
        settings.api_secret = kSecret;
        settings.leverage = 9.0;
        exchange.set_credentials("test-key", kSecret);
        exchange.set_price(50'000.0);
        exchange.set_max_borrowable("BTC", 0.1);
        exchange.set_max_borrowable("USDC", 500.0);
    }

    void fresh_engine(const std::string& mail_ca_file = "") {
        clock->set(kStart);
        settings.sl_pct = 0.8;
        settings.tp_pct = 1.2;
        settings.margin_mode = "isolated";
        engine = build_engine(mail_ca_file);
        TraderEngineTestAccess::clock(*engine) =
            std::make_shared<OnePassClock>(clock, TraderEngineTestAccess::stop_flag(*engine));
        engine->enable_trading(true);
    }

    void loop_pass() {
        TraderEngineTestAccess::stop_flag(*engine) = false;
        engine->_run();
    }

    void short_timeouts(bool on) {
        TraderEngineTestAccess::options(*engine).exchange.timeout_scale = on ? kShortTimeouts : 0.1;
    }

    void inject(const Target& target, const FakeResponse& answer) {
        // Scripts are matched one request at a time under the fake's lock.
        auto seen = std::make_shared<int>(0);
        exchange.script(target.method, target.path, answer, target.nth == 0 ? -1 : 1,
                        [target, seen](const RecordedRequest& r) {
                            if (target.only && !target.only(r)) return false;
                            return target.nth == 0 || ++*seen == target.nth;
                        });
    }

    // An empty book, balances as given, and a fresh start for requests, logs and the time offset.
    void reset_exchange(const FakeAsset& btc, const FakeAsset& usdc) {
        exchange.clear_scripts();
        exchange.set_filters("0.00001000", "0.01000000", "0.00001000");
        exchange.set_exchange_info(json());
        BinanceMarginClient(
            "test-key", kSecret, [](const std::string&) {}, ExchangeEndpoint{exchange.base_url(), clock})
            .cancel_open_orders("BTCUSDC", true);
        exchange.set_asset("BTC", btc);
        exchange.set_asset("USDC", usdc);
        exchange.clear_requests();
        clear_logs();
        TimeOffsetCache::reset();
    }

    // Bought 0.05 BTC with 1000 USDC borrowed, protected by a stop-loss that is still on the book.
    void long_with_stop_loss() {
        reset_exchange({.free = 0.05}, {.borrowed = 1000.0});
        exchange.add_open_order(
            FakeOrder{0, -1, "SELL", "STOP_LOSS_LIMIT", "0.05000000", "49000.00000000", "49000.00000000"});
    }

    void signal(const std::string& side) {
        static long long at = static_cast<long long>(kStart);
        queue->push(json{{"signal", side}, {"pair", "BTCUSDC"}, {"at", ++at}});
    }

    std::vector<std::string> book() const {
        std::vector<std::string> out;
        for (const FakeOrder& order : exchange.open_orders())
            out.push_back(order.side + " " + order.type);
        return out;
    }

    std::string account_position() const {
        const FakeAsset btc = exchange.asset("BTC");
        const FakeAsset usdc = exchange.asset("USDC");
        if (usdc.borrowed + usdc.interest > 0) return "long";
        if (btc.borrowed + btc.interest > 0) return "short";
        return "flat";
    }

    // The faulty pass left no engine error unless it was the expected line, and the secret went nowhere.
    void expect_clean(bool engine_error_expected = false) {
        if (!engine_error_expected) {
            EXPECT_THAT(logs(), Not(Contains(StartsWith("❌ Engine error: "))));
        }
        for (const auto& line : logs())
            EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
        for (const auto& r : exchange.requests()) {
            EXPECT_EQ((r.path + r.query + r.body).find(kSecret), std::string::npos) << r.path;
            for (const auto& [name, value] : r.headers)
                EXPECT_EQ(value.find(kSecret), std::string::npos) << name;
        }
    }

    // A sell while long that meets no fault: closes, opens a short and protects it with one OCO order.
    void expect_normal_trade() {
        long_with_stop_loss();
        signal("sell");
        loop_pass();
        EXPECT_THAT(logs(), Contains("🔴 OPEN SELL — qty=0.090590 BTC (ALL)"));
        EXPECT_EQ(logs().back(), kOcoLine);
        EXPECT_THAT(book(), ElementsAre("BUY STOP_LOSS_LIMIT", "BUY LIMIT_MAKER"));
        EXPECT_EQ(account_position(), "short");
        EXPECT_EQ(engine->get_ui_state().last_action, "OPEN SELL");
        EXPECT_DOUBLE_EQ(TraderEngineTestAccess::last_entry(*engine).qty, 0.09059);
        expect_clean();
    }
};

// ---------------------------------------------------------------------------------------------------------
// Trade: a sell while long, with the long's stop-loss still on the book.

// What a trade left behind.
struct Aftermath {
    bool ends;                     // the fault's line is the trade's last
    std::string account;           // long: untouched, flat: closed, short: closed and opened
    std::vector<std::string> book; // orders standing, as "SIDE TYPE"
    bool opened;                   // UiState and LastEntry record the open
};

const Aftermath kStopsBeforeCancel{true, "long", {"SELL STOP_LOSS_LIMIT"}, false};
const Aftermath kStopsBeforeClose{true, "long", {}, false};
const Aftermath kStopsAfterClose{true, "flat", {}, false};
const Aftermath kOpensWithOco{false, "short", {"BUY STOP_LOSS_LIMIT", "BUY LIMIT_MAKER"}, true};
const Aftermath kOpensBare{false, "short", {}, true};
// Each separate order locks the quote it would spend, so the take-profit finds too little left beside the
// stop-loss.
const Aftermath kOpensWithStopLossAlone{false, "short", {"BUY STOP_LOSS_LIMIT"}, true};

struct TradeRow {
    std::string name;
    Target target;
    Fault fault;
    std::optional<Matcher<std::string>> line = std::nullopt; // none: the trade writes nothing about this fault
    Aftermath after;
    bool limits_read = true;       // BorrowLimits now holds the pair's limits
    std::string last_request = ""; // the last request of a trade that ended elsewhere than at the fault
    std::function<void(FaultTest&)> setup = {};
    std::function<void(FaultTest&)> check = {};
    bool engine_error = false; // the fault leaves the trade and the worker loop reports it
};

// Rows for one step: the transport faults plus the step's own wrong answers.
struct TradeStep {
    std::string name;
    Target target;
    std::string prefix = ""; // the trade's words before the error message; empty when it writes none
    Aftermath after;
    std::vector<Fault> wrong_answers = {};
    std::function<void(FaultTest&)> setup = {};
    std::function<void(FaultTest&)> check = {};
    bool limits_read = true;
};

void add_rows(std::vector<TradeRow>& rows, const TradeStep& step) {
    std::vector<Fault> faults = transport_faults(step.target.path);
    faults.insert(faults.end(), step.wrong_answers.begin(), step.wrong_answers.end());
    for (const Fault& fault : faults) {
        std::optional<Matcher<std::string>> line;
        if (!step.prefix.empty()) line = line_of(step.prefix, fault.message);
        rows.push_back(TradeRow{step.name + " / " + fault.name, step.target, fault, line, step.after, step.limits_read,
                                "", step.setup, step.check});
    }
}

json isolated_long() {
    return btcusdc_isolated({0, 0, 0.05, 0}, {1000, 0, 0, 0});
}

// The open goes out unrounded without the quantity rules, so the fake must not enforce them either.
void relax_lot_size(FaultTest& t) {
    t.exchange.set_filters("", "0.01000000", "");
}

const std::string kInsufficient = "{\"code\":-2010,\"msg\":\"Account has insufficient balance for requested action.\"}";

// The fallback to two separate orders, as the trade logs it after the open: why the OCO failed, each
// order's line, and after each refused order why.
std::function<void(FaultTest&)> separate_order_lines(std::vector<Matcher<std::string>> expected) {
    return [expected](FaultTest& t) {
        const auto lines = t.logs();
        const auto after_open = std::find_if(lines.begin(), lines.end(),
                                             [](const std::string& line) { return line.starts_with("📊 AfterOpen "); });
        ASSERT_NE(after_open, lines.end());
        EXPECT_THAT(std::vector<std::string>(after_open + 1, lines.end()), ElementsAreArray(expected));
        EXPECT_EQ(t.posts_to(kOco).size(), 1u);
    };
}

std::vector<TradeRow> trade_rows() {
    std::vector<TradeRow> rows;
    const std::string not_a_number = "not a number: ";
    const std::vector<std::string> oco = kOpensWithOco.book;

    add_rows(rows, {.name = "time sync",
                    .target = {"GET", kTime},
                    .prefix = kSyncFail,
                    .after = kOpensWithOco,
                    .wrong_answers = {
                        wrong("serverTime missing", {{"timezone", "UTC"}}, "answer of /api/v3/time has no serverTime"),
                        wrong("serverTime a text", {{"serverTime", "soon"}},
                              "serverTime of /api/v3/time is not an integer: \"soon\"")}});
    // Limits of another pair stay where they were, and this pair is traded without borrowing: the sale sells the
    // base the close left and owes nothing, so nothing is bought back.
    add_rows(rows, {.name = "borrowing limit",
                    .target = {"GET", kLimit},
                    .prefix = "⚠️ maxBorrowable on-demand FAIL — ",
                    .after = {false, "flat", {}, true},
                    .wrong_answers = {wrong("amount an object", {{"amount", {{"v", "1"}}}},
                                            "amount of /sapi/v1/margin/maxBorrowable is not a number: " + not_a_number +
                                                "object"),
                                      wrong("answer a list", json::array({"1.0"}),
                                            "answer of /sapi/v1/margin/maxBorrowable is not an object")},
                    .check =
                        [](FaultTest& t) {
                            EXPECT_THAT(t.logs(), Contains("🔴 OPEN SELL — qty=0.000040 BTC (ALL)"));
                            EXPECT_THAT(t.logs(), Contains("ℹ️ SL/TP non inviati: la vendita non ha preso BTC in "
                                                           "prestito, nulla da ricomprare."));
                            EXPECT_EQ(TraderEngineTestAccess::cached(*t.engine).symbol, "ETHUSDT");
                            EXPECT_EQ(TraderEngineTestAccess::cached(*t.engine).max_base, 3.0);
                        },
                    .limits_read = false});
    add_rows(rows, {.name = "price",
                    .target = {"GET", kTicker},
                    .prefix = "❌ Trade: ticker fail ",
                    .after = kStopsBeforeCancel,
                    .wrong_answers = {wrong("price a list", {{"symbol", "BTCUSDC"}, {"price", {"50000.00"}}},
                                            "price of BTCUSDC is not a number: " + not_a_number + "array"),
                                      wrong("price missing", {{"symbol", "BTCUSDC"}},
                                            "answer of /api/v3/ticker/price has no price")}});
    json free_a_list = isolated_long();
    free_a_list["assets"][0]["baseAsset"]["free"] = json::array({"0.05"});
    add_rows(rows, {.name = "position",
                    .target = {"GET", kAccount},
                    .prefix = "❌ Trade: read position fail ",
                    .after = kStopsBeforeCancel,
                    .wrong_answers = {
                        wrong("assets a text", {{"assets", "BTCUSDC"}}, "assets is not a list"),
                        wrong("free a list", free_a_list, not_a_number + "array"),
                        wrong("row a text", {{"assets", {"BTCUSDC"}}}, "isolated margin row is not an object")}});
    rows.push_back({.name = "position / cross userAssets a text",
                    .target = {"GET", kCrossAccount},
                    .fault = wrong("userAssets a text", {{"userAssets", "BTC,USDC"}}, ""),
                    .line = Eq("❌ Trade: read position fail userAssets is not a list"),
                    .after = kStopsBeforeCancel,
                    .setup = [](FaultTest& t) { t.settings.margin_mode = "cross"; }});
    // The portfolio lines guard themselves: the trade goes on.
    add_rows(rows, {.name = "portfolio before",
                    .target = {"GET", kAccount, 2},
                    .prefix = kPortfolioError,
                    .after = kOpensWithOco});
    add_rows(rows, {.name = "portfolio after close",
                    .target = {"GET", kAccount, 5},
                    .prefix = kPortfolioError,
                    .after = kOpensWithOco});

    // Without the bulk cancel the listed orders are cancelled one by one, without a word: nothing stays.
    add_rows(rows, {.name = "bulk cancel",
                    .target = {"DELETE", kOpenOrders},
                    .after = kOpensWithOco,
                    .check = [](FaultTest& t) { EXPECT_EQ(t.exchange.requests_to(kOrder).front().method, "DELETE"); }});
    // When the listing fails too, the old stop-loss stays and the trade goes on, saying so. When the
    // listing names the order by an id that is no whole number (truncated, it would name another order),
    // the client skips it and the trade says that order stays.
    const Fault bulk_down = transport_faults(kOpenOrders)[0];
    const Aftermath old_stop_stays{false, "short", {"SELL STOP_LOSS_LIMIT", oco[0], oco[1]}, true};
    rows.push_back({.name = "bulk cancel and listing / 503",
                    .target = {"DELETE", kOpenOrders},
                    .fault = bulk_down,
                    .line = line_of("⚠️ Ordini aperti non cancellati: ", bulk_down.message),
                    .after = old_stop_stays,
                    .setup = [bulk_down](FaultTest& t) {
                        t.inject({"GET", kOpenOrders}, bulk_down.answer);
                    }});
    rows.push_back({.name = "bulk cancel / listing with orderId a float",
                    .target = {"DELETE", kOpenOrders},
                    .fault = bulk_down,
                    .line = StartsWith("⚠️ Ordini aperti non cancellati: orderId is not a whole number: "),
                    .after = old_stop_stays,
                    .setup =
                        [](FaultTest& t) {
                            json listing = json::array({open_order("SELL", "STOP_LOSS_LIMIT")});
                            listing[0]["orderId"] = t.exchange.open_orders().front().order_id + 0.5;
                            t.inject({"GET", kOpenOrders}, FakeResponse::json_body(listing));
                        },
                    .check =
                        [](FaultTest& t) {
                            for (const auto& r : t.exchange.requests_to(kOrder))
                                EXPECT_EQ(r.method, "POST");
                        }});

    // The close is sized from the account read once the cancel has frozen the book.
    add_rows(rows, {.name = "position before the close",
                    .target = {"GET", kAccount, 3},
                    .prefix = "❌ Close FAIL: ",
                    .after = kStopsBeforeClose,
                    .wrong_answers = {wrong("assets a text", {{"assets", "BTCUSDC"}}, "assets is not a list")}});
    add_rows(rows, {.name = "close",
                    .target = {"POST", kOrder, 1, is_close},
                    .prefix = "❌ Close FAIL: ",
                    .after = kStopsBeforeClose,
                    .wrong_answers = {wrong("answer a list", json::array(), "order answer is not an object")}});
    // A close answer without a usable id: the recheck finds the position still open and stops there.
    rows.push_back(
        {.name = "close / orderId an object",
         .target = {"POST", kOrder, 1, is_close},
         .fault = wrong("orderId an object", {{"orderId", {{"id", 7}}}}, ""),
         .line = Eq("⚠️ Non flat dopo close (pos=long) — stop."),
         .after = kStopsBeforeClose,
         .last_request = "GET " + kAccount,
         .check = [](FaultTest& t) { EXPECT_THAT(t.logs(), Contains("✅ CLOSE LONG OK — orderId={\"id\":7}")); }});
    json borrowed_a_list = isolated_long();
    borrowed_a_list["assets"][0]["quoteAsset"]["borrowed"] = json::array({"0"});
    add_rows(rows, {.name = "recheck",
                    .target = {"GET", kAccount, 4},
                    .prefix = "❌ Recheck fail: ",
                    .after = kStopsAfterClose,
                    .wrong_answers = {wrong("borrowed a list", borrowed_a_list, not_a_number + "array")}});

    // Without filters the open goes out unrounded; the protective block needs them and says so.
    json step_a_list = exchange_info("BTCUSDC", "0.00001000", "0.01000000");
    step_a_list["symbols"][0]["filters"][1]["stepSize"] = json::array({"0.00001"});
    add_rows(rows,
             {.name = "filters",
              .target = {"GET", kInfo, 0},
              .prefix = "⚠️ SL/TP non piazzati: ",
              .after = kOpensBare,
              .wrong_answers = {wrong("filters a number", {{"symbols", {{{"symbol", "BTCUSDC"}, {"filters", 5}}}}},
                                      "filters of BTCUSDC is not a list"),
                                wrong("no symbols", {{"symbols", json::array()}},
                                      "no symbol BTCUSDC in the answer of /api/v3/exchangeInfo"),
                                wrong("stepSize a list", step_a_list, not_a_number + "array")},
              .setup = relax_lot_size,
              .check = [](FaultTest& t) {
                  EXPECT_THAT(t.logs(), Contains("🔴 OPEN SELL — qty=0.090595 BTC (ALL)"));
                  EXPECT_DOUBLE_EQ(TraderEngineTestAccess::last_entry(*t.engine).qty, 0.09059475);
              }});
    // A tick that cannot be read leaves the open rounded; only the protective prices need it.
    json tick_a_list = exchange_info("BTCUSDC", "0.00001000", "0.01000000");
    tick_a_list["symbols"][0]["filters"][0]["tickSize"] = json::array({"0.01"});
    rows.push_back({.name = "filters / tickSize a list",
                    .target = {"GET", kInfo, 0},
                    .fault = wrong("tickSize a list", tick_a_list, ""),
                    .line = Eq("⚠️ SL/TP non piazzati: " + not_a_number + "array"),
                    .after = kOpensBare});

    const Target open{"POST", kOrder, 1, is_open};
    add_rows(rows, {.name = "open",
                    .target = open,
                    .prefix = "❌ OPEN FAIL: ",
                    .after = kStopsAfterClose,
                    .check = [](FaultTest& t) {
                        const auto lines = t.logs();
                        EXPECT_EQ(lines[lines.size() - 2], "🔴 OPEN SELL — qty=0.090590 BTC (ALL)");
                    }});
    // An open answer that is no object leaves the trade; the worker loop reports it.
    rows.push_back({.name = "open / answer a list",
                    .target = open,
                    .fault = wrong("answer a list", json::array({1}), ""),
                    .line = Eq("❌ Engine error: order answer is not an object"),
                    .after = kStopsAfterClose,
                    .engine_error = true});
    // The scripted answers below stand for fills the fake did not make; the account is given the loan such a sale
    // leaves, and quote of its own lets the protective BUY lock what it would spend.
    const auto quote_of_its_own = [](FaultTest& t) {
        t.exchange.set_asset("USDC", {.free = 5000.0, .borrowed = 1000.0});
        t.exchange.after_answering(
            "POST", kOrder, [&t] { t.exchange.set_asset("BTC", {.free = 0.00005, .borrowed = 0.09059}); }, 1, is_open);
    };
    rows.push_back(
        {.name = "open / orderId a float",
         .target = open,
         .fault =
             wrong("orderId a float",
                   {{"orderId", 26769564559.5}, {"executedQty", "0.09059000"}, {"cummulativeQuoteQty", "4529.5"}}, ""),
         .line = Eq("✅ OPEN OK — side=SELL orderId=26769564559.5"),
         .after = kOpensWithOco,
         .setup = quote_of_its_own});
    rows.push_back({.name = "open / executedQty an object",
                    .target = open,
                    .fault = wrong("executedQty an object", {{"orderId", 77}, {"executedQty", {{"v", 1}}}}, ""),
                    .line = StartsWith("📊 AfterOpen Portfolio BTCUSDC — "),
                    .after = {true, "flat", {}, true},
                    .last_request = "GET " + kAccount,
                    .check = [](FaultTest& t) {
                        EXPECT_EQ(TraderEngineTestAccess::last_entry(*t.engine).qty, 0.0);
                        EXPECT_EQ(TraderEngineTestAccess::last_entry(*t.engine).entry, 50'000.0);
                    }});
    // A fill whose quote amount cannot be read is recorded at the ticker price, as when the amount is
    // absent: the monitor must not protect this position with the earlier trade's numbers.
    rows.push_back(
        {.name = "open / cummulativeQuoteQty a list",
         .target = open,
         .fault = wrong("cummulativeQuoteQty a list",
                        {{"orderId", 78}, {"executedQty", "0.09059000"}, {"cummulativeQuoteQty", {"4529.5"}}}, ""),
         .line = Eq(kOcoLine),
         .after = kOpensWithOco,
         .setup = quote_of_its_own,
         .check = [](FaultTest& t) {
             EXPECT_EQ(TraderEngineTestAccess::last_entry(*t.engine).qty, 0.09059);
             EXPECT_EQ(TraderEngineTestAccess::last_entry(*t.engine).entry, 50'000.0);
         }});

    // The OCO answer is not read: any failure falls back to two separate orders, and says why.
    const std::string sl_line = "🛡️ SL: 50400.00000000";
    const std::string tp_line = "🎯 TP: 49400.00000000";
    for (const Fault& fault : transport_faults(kOco))
        rows.push_back(
            {.name = "OCO / " + fault.name,
             .target = {"POST", kOco},
             .fault = fault,
             .line = line_of("❌ OCO SL/TP FAIL: ", fault.message),
             .after = kOpensWithStopLossAlone,
             .check = separate_order_lines({line_of("❌ OCO SL/TP FAIL: ", fault.message), Eq(sl_line), Eq(tp_line),
                                            Eq("❌ TP FAIL: HTTP 400 " + kOrder + " -> " + kInsufficient)})});
    // The fallback orders fail one at a time, each with its line, and the other one still goes out. A
    // stop-loss alone has no fallback, and its failure is reported.
    const Fault oco_fault = transport_faults(kOco)[0];
    const auto oco_down = [oco_fault](FaultTest& t) { t.inject({"POST", kOco}, oco_fault.answer); };
    const Matcher<std::string> oco_line = line_of("❌ OCO SL/TP FAIL: ", oco_fault.message);
    for (const Fault& fault : transport_faults(kOrder)) {
        rows.push_back({.name = "stop-loss after OCO / " + fault.name,
                        .target = {"POST", kOrder, 1, order_type("STOP_LOSS_LIMIT")},
                        .fault = fault,
                        .line = line_of("❌ SL FAIL: ", fault.message),
                        .after = {false, "short", {"BUY TAKE_PROFIT_LIMIT"}, true},
                        .setup = oco_down,
                        .check = separate_order_lines(
                            {oco_line, Eq(sl_line), line_of("❌ SL FAIL: ", fault.message), Eq(tp_line)})});
        rows.push_back({.name = "take-profit after OCO / " + fault.name,
                        .target = {"POST", kOrder, 1, order_type("TAKE_PROFIT_LIMIT")},
                        .fault = fault,
                        .line = line_of("❌ TP FAIL: ", fault.message),
                        .after = {false, "short", {"BUY STOP_LOSS_LIMIT"}, true},
                        .setup = oco_down,
                        .check = separate_order_lines(
                            {oco_line, Eq(sl_line), Eq(tp_line), line_of("❌ TP FAIL: ", fault.message)})});
        rows.push_back({.name = "stop-loss alone / " + fault.name,
                        .target = {"POST", kOrder, 1, order_type("STOP_LOSS_LIMIT")},
                        .fault = fault,
                        .line = line_of("⚠️ SL/TP non piazzati: ", fault.message),
                        .after = kOpensBare,
                        .setup = [](FaultTest& t) { t.settings.tp_pct = 0.0; }});
    }
    return rows;
}

TEST_F(FaultTest, EveryTradeStepSurvivesItsFaults) {
    const LastEntry earlier{"ETHUSDT", "buy", 2.0, 7.0};
    const BorrowLimits other_pair{"ETHUSDT", "ETH", "USDT", 3.0, 4.0, true, "test-key", true};
    for (const TradeRow& row : trade_rows()) {
        SCOPED_TRACE(row.name);
        fresh_engine();
        TraderEngineTestAccess::pos_monitor_next(*engine) = kStart + 1e6; // the monitor's faults have their own table
        TraderEngineTestAccess::remember_entry(*engine, earlier, settings);
        TraderEngineTestAccess::cached(*engine) = other_pair;
        long_with_stop_loss();
        if (row.setup) row.setup(*this);
        inject(row.target, row.fault.answer);
        short_timeouts(row.fault.late);
        signal("sell");
        loop_pass();
        short_timeouts(false);

        const auto lines = logs();
        ASSERT_FALSE(lines.empty());
        if (row.line) {
            EXPECT_THAT(lines, Contains(*row.line));
            if (row.after.ends) {
                EXPECT_THAT(lines.back(), *row.line);
                const auto sent = exchange.request_lines();
                EXPECT_EQ(sent.back(), row.last_request.empty() ? row.target.route() : row.last_request);
            }
        } else {
            // The step says nothing: no failure or warning line at all.
            for (const auto& line : lines) {
                EXPECT_THAT(line, Not(StartsWith("❌")));
                EXPECT_THAT(line, Not(StartsWith("⚠️")));
            }
        }
        if (!row.after.ends) {
            EXPECT_THAT(lines, Contains(StartsWith("✅ OPEN OK — side=SELL orderId=")));
        }
        EXPECT_EQ(account_position(), row.after.account);
        EXPECT_EQ(book(), row.after.book);

        const UiState state = engine->get_ui_state();
        EXPECT_EQ(state.decision, "SELL");
        EXPECT_EQ(state.symbol, "BTCUSDC");
        EXPECT_EQ(state.last_action, row.after.opened ? "OPEN SELL" : "ARMED");
        // The earlier entry is forgotten once the engine's own close went through, or once the recheck read the
        // account flat (the open line comes right after it).
        const bool reached_open = std::any_of(
            lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("🔴 OPEN SELL — "); });
        const bool forgotten = reached_open || std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                                   return line.starts_with("✅ CLOSE LONG OK");
                               });
        if (row.after.opened) {
            EXPECT_EQ(TraderEngineTestAccess::last_entry(*engine).symbol, "BTCUSDC");
            EXPECT_EQ(TraderEngineTestAccess::last_entry(*engine).side, "sell");
        } else if (forgotten) {
            EXPECT_FALSE(TraderEngineTestAccess::last_entry(*engine).symbol.has_value());
            EXPECT_EQ(TraderEngineTestAccess::last_entry(*engine).qty, 0.0);
        } else {
            EXPECT_EQ(TraderEngineTestAccess::last_entry(*engine).symbol, earlier.symbol);
            EXPECT_EQ(TraderEngineTestAccess::last_entry(*engine).qty, earlier.qty);
        }
        // Limits are read once the account reads flat, right before the open is sized.
        if (row.limits_read && reached_open) {
            EXPECT_EQ(TraderEngineTestAccess::cached(*engine).symbol, "BTCUSDC");
            EXPECT_DOUBLE_EQ(TraderEngineTestAccess::cached(*engine).max_base, 0.091);
        } else if (!reached_open) {
            EXPECT_EQ(TraderEngineTestAccess::cached(*engine).symbol, other_pair.symbol);
        }
        if (row.check) row.check(*this);
        expect_clean(row.engine_error);

        // The fault is gone: the same engine trades normally.
        settings.tp_pct = 1.2;
        settings.margin_mode = "isolated";
        expect_normal_trade();
    }
}

// An order answered with a server error may still have been executed. The next monitor pass finds the
// position from its debt and protects it.
TEST_F(FaultTest, PositionOpenedDespiteAServerErrorIsFoundAndProtectedByTheMonitor) {
    fresh_engine();
    reset_exchange({}, {.free = 1000.0});
    exchange.script("POST", kOrder, FakeResponse{502, "<html>Bad Gateway</html>", "text/html", {}, 0.0}, 1,
                    [this](const RecordedRequest& r) {
                        if (!is_open(r)) return false;
                        // The fill the exchange made before its gateway failed.
                        exchange.set_asset("BTC", {.free = 0.02895});
                        exchange.set_asset("USDC", {.borrowed = 447.5});
                        return true;
                    });
    signal("buy");
    loop_pass(); // the monitor's first pass reads the account flat, then the trade runs
    EXPECT_EQ(logs().back(), "❌ OPEN FAIL: HTTP 502 /sapi/v1/margin/order -> <html>Bad Gateway</html>");
    EXPECT_EQ(engine->get_ui_state().last_action, "ARMED");
    EXPECT_FALSE(TraderEngineTestAccess::last_entry(*engine).symbol.has_value());
    EXPECT_THAT(book(), IsEmpty());

    clear_logs();
    clock->advance(3.0);
    loop_pass();
    // Without a recorded fill the guard sizes from the holding and prices from the ticker.
    // The stop-loss locks the whole holding, so the exchange refuses the take-profit beside it.
    EXPECT_THAT(logs(), ElementsAre("📌 POS APERTA da DEBT (background) — LONG | debt: BTC 0.000000 USDC 447.50",
                                    "🛡️ SL mancante → riposiziono", "🎯 TP mancante → riposiziono",
                                    "❌ TP FAIL: HTTP 400 " + kOrder + " -> " + kInsufficient));
    ASSERT_THAT(book(), ElementsAre("SELL STOP_LOSS_LIMIT"));
    EXPECT_EQ(exchange.open_orders()[0].quantity, "0.02892000");
    EXPECT_EQ(exchange.open_orders()[0].price, "49600.00000000");
    EXPECT_EQ(posts_to(kOrder).back().param("price"), "50600.00000000");
    EXPECT_EQ(engine->get_ui_state().position, "long");
    expect_clean();
}

// The mail goes out after the orders; a mail server that refuses or vanishes costs the mail alone.
TEST_F(FaultTest, MailServerRefusingOrVanishingLeavesTheTradeStanding) {
    SmtpPeerOptions good;
    SmtpPeerOptions refusing;
    refusing.refuse_login = true;
    SmtpPeerOptions closing_at_data;
    closing_at_data.close_on = "DATA";
    SmtpPeerOptions closing_at_connect;
    closing_at_connect.close_on = "CONNECT";
    SmtpPeer working(good);
    for (const auto& [name, options] :
         {std::pair{"login refused", refusing}, std::pair{"gone at DATA", closing_at_data},
          std::pair{"gone at connect", closing_at_connect}}) {
        SCOPED_TRACE(name);
        SmtpPeer peer(options);
        fresh_engine(peer.ca_file());
        settings.email_enabled = true;
        settings.email_provider = "custom";
        settings.smtp_host = peer.host();
        settings.smtp_port = peer.port();
        settings.smtp_secure = true;
        settings.smtp_user = peer.options().user;
        settings.smtp_pass = peer.options().password;
        settings.mail_to = "owner@example.com";
        long_with_stop_loss();
        signal("sell");
        loop_pass();

        const auto lines = logs();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], kOcoLine);
        EXPECT_THAT(lines.back(), StartsWith("❌ Email FAIL: "));
        EXPECT_GT(lines.back().size(), std::string("❌ Email FAIL: ").size());
        for (const auto& line : lines)
            EXPECT_EQ(line.find(peer.options().password), std::string::npos) << line;
        EXPECT_TRUE(peer.messages().empty());
        EXPECT_THAT(book(), ElementsAre("BUY STOP_LOSS_LIMIT", "BUY LIMIT_MAKER"));
        EXPECT_EQ(account_position(), "short");
        EXPECT_EQ(engine->get_ui_state().last_action, "OPEN SELL");
        EXPECT_DOUBLE_EQ(TraderEngineTestAccess::last_entry(*engine).qty, 0.09059);
        expect_clean();

        // With a working server the next trade's notice goes out.
        TraderEngineTestAccess::options(*engine).mail_ca_file = working.ca_file();
        settings.smtp_port = working.port();
        long_with_stop_loss();
        signal("sell");
        loop_pass();
        EXPECT_EQ(logs().back(), "📧 Email inviata.");
        settings.email_enabled = false;
    }
    ASSERT_TRUE(working.wait_until_disconnected());
    EXPECT_EQ(working.messages().size(), 3u);
}

// ---------------------------------------------------------------------------------------------------------
// Monitor: three kinds of pass, each with the faults of its requests.

enum class Scene {
    guard,    // a long without protective orders, holding base beside the position: both are placed again
    closed,   // the long's stop-loss filled; its take-profit still stands and is cancelled
    residual, // a close repaid all but some interest, which is repaid
};

const std::string kSlMissing = "🛡️ SL mancante → riposiziono";
const std::string kTpMissing = "🎯 TP mancante → riposiziono";
const std::string kClosed = "✅ POS CHIUSA (DEBT=0) — era LONG (SL/TP o manuale)";
const std::string kResidualSeen =
    "⚠️ Debito residuo rilevato — prima≈100.00000000 ora≈5.00000000 | provo REPAY";
const std::string kResidualPaid = "✅ Debito residuo saldato. Riparto flat.";
const std::string kNotAList = "answer of /sapi/v1/margin/openOrders is not a list";

// What a pass of the scene gives when nothing fails.
struct SceneResult {
    std::vector<std::string> lines;
    std::vector<std::string> book;
    std::string pos;
    double debt_total;
    double est_eq;
};

SceneResult normal(Scene scene) {
    switch (scene) {
    case Scene::guard:
        return {{kSync, kSlMissing, kTpMissing},
                {"SELL STOP_LOSS_LIMIT", "SELL TAKE_PROFIT_LIMIT"},
                "long",
                1000.0,
                4000.0};
    case Scene::closed:
        return {{kSync, kClosed,
                 "📊 AfterCloseBG Portfolio BTCUSDC — pos=FLAT price=50000.00000000 | free: BTC 0.000000 USDC 1500.00 | "
                 "debt: BTC 0.000000 USDC 0.00 | est_eq: 1500.00 USDC"},
                {},
                "flat",
                0.0,
                1500.0};
    case Scene::residual:
        break;
    }
    return {{kSync, kResidualSeen, kResidualPaid}, {}, "long", 5.0, 45.0};
}

// What the pass leaves in UiState and LastPosition.
enum class Published { reading, reading_without_price, nothing };

struct MonitorRow {
    std::string name;
    Scene scene;
    Target target;
    Fault fault;
    std::vector<Matcher<std::string>> lines; // the pass's whole log
    std::vector<std::string> book;
    Published published;
    std::function<void(FaultTest&)> setup = {};
    std::function<void(FaultTest&)> check = {};
};

std::vector<Matcher<std::string>> exactly(const std::vector<std::string>& lines) {
    return {lines.begin(), lines.end()};
}

struct MonitorStep {
    std::string name;
    Scene scene;
    Target target;
    std::function<std::vector<Matcher<std::string>>(const Message&)> lines;
    std::vector<std::string> book;
    Published published;
    std::vector<Fault> wrong_answers = {};
    std::function<void(FaultTest&)> check = {};
};

void add_rows(std::vector<MonitorRow>& rows, const MonitorStep& step) {
    std::vector<Fault> faults = transport_faults(step.target.path);
    faults.insert(faults.end(), step.wrong_answers.begin(), step.wrong_answers.end());
    for (const Fault& fault : faults)
        rows.push_back({.name = step.name + " / " + fault.name,
                        .scene = step.scene,
                        .target = step.target,
                        .fault = fault,
                        .lines = step.lines(fault.message),
                        .book = step.book,
                        .published = step.published,
                        .check = step.check});
}

std::vector<MonitorRow> monitor_rows() {
    using Lines = std::vector<Matcher<std::string>>;
    std::vector<MonitorRow> rows;
    const auto as_normal = [](Scene scene) { return [scene](const Message&) { return exactly(normal(scene).lines); }; };
    const auto lines_are = [](const std::vector<std::string>& lines) {
        return [lines](const Message&) { return exactly(lines); };
    };
    const std::vector<std::string> both_placed = normal(Scene::guard).book;

    add_rows(rows, {.name = "time sync",
                    .scene = Scene::guard,
                    .target = {"GET", kTime},
                    .lines =
                        [](const Message& m) {
                            return Lines{line_of(kSyncFail, m), Eq(kSync), Eq(kSlMissing), Eq(kTpMissing)};
                        },
                    .book = both_placed,
                    .published = Published::reading,
                    .wrong_answers = {wrong("serverTime missing", {{"timezone", "UTC"}},
                                            "answer of /api/v3/time has no serverTime")}});
    // Without a price the guard prices from the recorded entry.
    add_rows(rows,
             {.name = "price",
              .scene = Scene::guard,
              .target = {"GET", kTicker},
              .lines = as_normal(Scene::guard),
              .book = both_placed,
              .published = Published::reading_without_price,
              .wrong_answers = {wrong("price a list", {{"symbol", "BTCUSDC"}, {"price", {"50000"}}}, "")},
              .check = [](FaultTest& t) { EXPECT_EQ(t.exchange.open_orders().front().price, "49600.00000000"); }});
    json free_a_list = isolated_long();
    free_a_list["assets"][0]["baseAsset"]["free"] = json::array({"0.05"});
    add_rows(rows, {.name = "position",
                    .scene = Scene::guard,
                    .target = {"GET", kAccount},
                    .lines = lines_are({kSync}),
                    .book = {},
                    .published = Published::nothing,
                    .wrong_answers = {wrong("assets a text", {{"assets", "BTCUSDC"}}, ""),
                                      wrong("free a list", free_a_list, "")},
                    .check = [](FaultTest& t) { EXPECT_EQ(t.exchange.request_lines().back(), "GET " + kAccount); }});
    // A listing that fails says nothing about the book: nothing is placed, and the pass says why.
    const Fault not_a_list = wrong("answer an object", {{"orders", json::array()}}, kNotAList);
    add_rows(rows,
             {.name = "open orders",
              .scene = Scene::guard,
              .target = {"GET", kOpenOrders},
              .lines =
                  [](const Message& m) {
                      return Lines{Eq(kSync), line_of("⚠️ Ordini aperti non letti, SL/TP non controllati: ", m)};
                  },
              .book = {},
              .published = Published::reading,
              .wrong_answers = {not_a_list},
              .check = [](FaultTest& t) { EXPECT_TRUE(t.posts_to(kOrder).empty()); }});
    // Orders are placed only for a position the account still shows after the listing.
    add_rows(rows, {.name = "position before placing",
                    .scene = Scene::guard,
                    .target = {"GET", kAccount, 2},
                    .lines =
                        [](const Message& m) {
                            return Lines{Eq(kSync), line_of("⚠️ Posizione non riletta, SL/TP non inviati: ", m)};
                        },
                    .book = {},
                    .published = Published::reading,
                    .wrong_answers = {wrong("assets a text", {{"assets", "BTCUSDC"}}, "assets is not a list")},
                    .check = [](FaultTest& t) { EXPECT_TRUE(t.posts_to(kOrder).empty()); }});
    json step_a_list = exchange_info("BTCUSDC", "0.00001000", "0.01000000");
    step_a_list["symbols"][0]["filters"][1]["stepSize"] = json::array({"0.00001"});
    add_rows(rows,
             {.name = "filters",
              .scene = Scene::guard,
              .target = {"GET", kInfo, 0},
              .lines = lines_are({kSync}),
              .book = {},
              .published = Published::reading,
              .wrong_answers = {wrong("filters a number", {{"symbols", {{{"symbol", "BTCUSDC"}, {"filters", 5}}}}}, ""),
                                wrong("stepSize a list", step_a_list, "")},
              .check = [](FaultTest& t) { EXPECT_TRUE(t.posts_to(kOrder).empty()); }});
    // A stop-loss that fails says why and holds the take-profit back until the next check.
    add_rows(rows, {.name = "stop-loss",
                    .scene = Scene::guard,
                    .target = {"POST", kOrder, 1, order_type("STOP_LOSS_LIMIT")},
                    .lines =
                        [](const Message& m) {
                            return Lines{Eq(kSync), Eq(kSlMissing), line_of("❌ SL FAIL: ", m)};
                        },
                    .book = {},
                    .published = Published::reading,
                    .check = [](FaultTest& t) { EXPECT_EQ(t.posts_to(kOrder).size(), 1u); }});
    add_rows(rows, {.name = "take-profit",
                    .scene = Scene::guard,
                    .target = {"POST", kOrder, 1, order_type("TAKE_PROFIT_LIMIT")},
                    .lines =
                        [](const Message& m) {
                            return Lines{Eq(kSync), Eq(kSlMissing), Eq(kTpMissing), line_of("❌ TP FAIL: ", m)};
                        },
                    .book = {"SELL STOP_LOSS_LIMIT"},
                    .published = Published::reading});

    // Each step after a background close stands on its own: the entry is forgotten whatever fails.
    const auto entry_forgotten = [](FaultTest& t) {
        EXPECT_FALSE(TraderEngineTestAccess::last_entry(*t.engine).symbol.has_value());
        EXPECT_EQ(TraderEngineTestAccess::last_entry(*t.engine).qty, 0.0);
        EXPECT_EQ(t.engine->get_ui_state().last_action, "CLOSE (BG)");
    };
    add_rows(rows, {.name = "portfolio after background close",
                    .scene = Scene::closed,
                    .target = {"GET", kAccount, 2},
                    .lines =
                        [](const Message& m) {
                            return Lines{Eq(kSync), Eq(kClosed), line_of(kPortfolioError, m)};
                        },
                    .book = {},
                    .published = Published::reading,
                    .wrong_answers = {wrong("assets a text", {{"assets", "BTCUSDC"}}, "assets is not a list")},
                    .check = entry_forgotten});
    // Without the bulk cancel the listed orders are cancelled one by one; when the listing fails too, or
    // names the order by an id that is no whole number, the take-profit stays, and the pass says so.
    add_rows(rows, {.name = "cancel after background close",
                    .scene = Scene::closed,
                    .target = {"DELETE", kOpenOrders},
                    .lines = as_normal(Scene::closed),
                    .book = {},
                    .published = Published::reading,
                    .check = entry_forgotten});
    const Fault bulk_down = transport_faults(kOpenOrders)[0];
    rows.push_back({.name = "cancel and its listing after background close / 503",
                    .scene = Scene::closed,
                    .target = {"DELETE", kOpenOrders},
                    .fault = bulk_down,
                    .lines =
                        [closed = normal(Scene::closed).lines, bulk_down] {
                            Lines lines = exactly(closed);
                            lines.push_back(line_of("⚠️ Ordini aperti non cancellati: ", bulk_down.message));
                            return lines;
                        }(),
                    .book = {"SELL TAKE_PROFIT_LIMIT"},
                    .published = Published::reading,
                    .setup =
                        [bulk_down](FaultTest& t) {
                            t.inject({"GET", kOpenOrders}, bulk_down.answer);
                        },
                    .check = entry_forgotten});
    rows.push_back({.name = "cancel after background close / listing with orderId a float",
                    .scene = Scene::closed,
                    .target = {"DELETE", kOpenOrders},
                    .fault = bulk_down,
                    .lines =
                        [closed = normal(Scene::closed).lines] {
                            Lines lines = exactly(closed);
                            lines.push_back(
                                StartsWith("⚠️ Ordini aperti non cancellati: orderId is not a whole number: "));
                            return lines;
                        }(),
                    .book = {"SELL TAKE_PROFIT_LIMIT"},
                    .published = Published::reading,
                    .setup =
                        [](FaultTest& t) {
                            json listing = json::array({open_order("SELL", "TAKE_PROFIT_LIMIT")});
                            listing[0]["orderId"] = t.exchange.open_orders().front().order_id + 0.5;
                            t.inject({"GET", kOpenOrders}, FakeResponse::json_body(listing));
                        },
                    .check = entry_forgotten});

    // A failed listing, or a failed reading of what is owed now, puts the repay off and says why; a failed
    // repay shows in the re-read; a failed re-read says nothing, and the pass publishes its first reading.
    const auto repaid = [](FaultTest& t) { EXPECT_EQ(t.exchange.asset("USDC").interest, 0.0); };
    const auto put_off = [](FaultTest& t) {
        EXPECT_TRUE(t.posts_to(kRepay).empty());
        EXPECT_EQ(t.exchange.asset("USDC").interest, 5.0);
    };
    add_rows(rows, {.name = "residual open orders",
                    .scene = Scene::residual,
                    .target = {"GET", kOpenOrders},
                    .lines =
                        [](const Message& m) {
                            return Lines{Eq(kSync), line_of("⚠️ Ordini aperti non letti, REPAY rimandato: ", m)};
                        },
                    .book = {},
                    .published = Published::reading,
                    .wrong_answers = {not_a_list},
                    .check = put_off});
    add_rows(rows, {.name = "residual owed now",
                    .scene = Scene::residual,
                    .target = {"GET", kAccount, 2},
                    .lines =
                        [](const Message& m) {
                            return Lines{Eq(kSync), line_of("⚠️ Posizione non riletta, REPAY rimandato: ", m)};
                        },
                    .book = {},
                    .published = Published::reading,
                    .wrong_answers = {wrong("assets a text", {{"assets", "BTCUSDC"}}, "assets is not a list")},
                    .check = put_off});
    add_rows(rows, {.name = "repay",
                    .scene = Scene::residual,
                    .target = {"POST", kRepay},
                    .lines = lines_are({kSync, kResidualSeen, "⚠️ Debito residuo ancora presente: 5.00000000"}),
                    .book = {},
                    .published = Published::reading,
                    .wrong_answers = {wrong("answer a list", json::array({1}), "")},
                    .check = [](FaultTest& t) { EXPECT_EQ(t.exchange.asset("USDC").interest, 5.0); }});
    json interest_a_list = btcusdc_isolated({}, {0, 0, 45, 0});
    interest_a_list["assets"][0]["quoteAsset"]["interest"] = json::array({"0"});
    add_rows(rows, {.name = "residual re-read",
                    .scene = Scene::residual,
                    .target = {"GET", kAccount, 3},
                    .lines = lines_are({kSync, kResidualSeen}),
                    .book = {},
                    .published = Published::reading,
                    .wrong_answers = {wrong("interest a list", interest_a_list, "")},
                    .check = repaid});
    return rows;
}

TEST_F(FaultTest, EveryMonitorStepSurvivesItsFaults) {
    const LastPosition previous_long{"BTCUSDC", "long", 1000.0, 0.0, 1000.0};
    const auto arrange = [&](Scene scene) {
        settings.sl_pct = scene == Scene::residual ? 0.0 : 0.8;
        settings.tp_pct = scene == Scene::residual ? 0.0 : 1.2;
        TraderEngineTestAccess::remember_entry(*engine, LastEntry{"BTCUSDC", "buy", 50'000.0, 0.05}, settings);
        TraderEngineTestAccess::remember_position(*engine, previous_long, settings);
        switch (scene) {
        case Scene::guard:
            // Each order locks the position's 0.05: the other 0.05 keeps the second one from being refused.
            reset_exchange({.free = 0.1}, {.borrowed = 1000.0});
            break;
        case Scene::closed:
            reset_exchange({}, {.free = 1500.0});
            exchange.add_open_order(
                FakeOrder{0, -1, "SELL", "TAKE_PROFIT_LIMIT", "0.05000000", "50600.00000000", "50600.00000000"});
            break;
        case Scene::residual:
            reset_exchange({}, {.free = 50.0, .interest = 5.0});
            TraderEngineTestAccess::last_entry(*engine) = LastEntry{};
            TraderEngineTestAccess::remember_position(*engine, LastPosition{"BTCUSDC", "long", 100.0, 0.0, 100.0},
                                                      settings);
            break;
        }
    };

    for (const MonitorRow& row : monitor_rows()) {
        SCOPED_TRACE(row.name);
        fresh_engine();
        arrange(row.scene);
        const LastPosition before = TraderEngineTestAccess::pos_last(*engine);
        const LastEntry entry_before = TraderEngineTestAccess::last_entry(*engine);
        if (row.setup) row.setup(*this);
        inject(row.target, row.fault.answer);
        short_timeouts(row.fault.late);
        loop_pass();
        short_timeouts(false);

        EXPECT_THAT(logs(), ElementsAreArray(row.lines));
        EXPECT_EQ(book(), row.book);
        const SceneResult expected = normal(row.scene);
        const UiState state = engine->get_ui_state();
        if (row.published == Published::nothing) {
            EXPECT_EQ(state.position, "unknown");
            EXPECT_EQ(state.price, 0.0);
            EXPECT_EQ(TraderEngineTestAccess::pos_last(*engine).pos, before.pos);
            EXPECT_EQ(TraderEngineTestAccess::pos_last(*engine).debt_total, before.debt_total);
        } else {
            const bool priced = row.published == Published::reading;
            EXPECT_EQ(state.position, expected.pos);
            EXPECT_EQ(state.price, priced ? 50'000.0 : 0.0);
            EXPECT_DOUBLE_EQ(state.est_equity_quote, priced ? expected.est_eq : 0.0);
            EXPECT_EQ(TraderEngineTestAccess::pos_last(*engine).pos, expected.pos);
            EXPECT_DOUBLE_EQ(TraderEngineTestAccess::pos_last(*engine).debt_total, expected.debt_total);
        }
        EXPECT_DOUBLE_EQ(TraderEngineTestAccess::pos_monitor_next(*engine), kStart + 3.0);
        if (row.scene != Scene::closed) {
            EXPECT_EQ(TraderEngineTestAccess::last_entry(*engine).symbol, entry_before.symbol);
            EXPECT_EQ(TraderEngineTestAccess::last_entry(*engine).qty, entry_before.qty);
        }
        if (row.check) row.check(*this);
        expect_clean();

        // The fault is gone: the next pass does what this one should have done.
        clock->advance(12.0);
        arrange(row.scene);
        loop_pass();
        EXPECT_THAT(logs(), ElementsAreArray(expected.lines));
        EXPECT_EQ(book(), expected.book);
        EXPECT_EQ(engine->get_ui_state().position, expected.pos);
        expect_clean();
    }
}

// ---------------------------------------------------------------------------------------------------------
// Borrowing-limit refresh ten seconds before a five-minute boundary.

const std::string kPrefetchOk = "📦 Prefetch maxBorrowable OK (safety -9.00%) — BTC:0.091000  USDC:455.00";
const std::string kPrefetchPortfolio =
    "📊 Prefetch Portfolio BTCUSDC — pos=LONG price=50000.00000000 | free: BTC 0.050000 USDC 0.00 | debt: BTC "
    "0.000000 USDC 1000.00 | est_eq: 1500.00 USDC";

struct PrefetchRow {
    std::string name;
    Target target;
    Fault fault;
    std::vector<Matcher<std::string>> lines;
    bool limits_filled;
};

std::vector<PrefetchRow> prefetch_rows() {
    std::vector<PrefetchRow> rows;
    const auto add = [&rows](const std::string& step, const Target& target, std::vector<Fault> more,
                             const std::function<std::vector<Matcher<std::string>>(const Message&)>& lines,
                             bool limits_filled) {
        std::vector<Fault> faults = transport_faults(target.path);
        faults.insert(faults.end(), more.begin(), more.end());
        for (const Fault& fault : faults)
            rows.push_back({step + " / " + fault.name, target, fault, lines(fault.message), limits_filled});
    };
    const auto refresh_failed = [](const Message& m) {
        return std::vector<Matcher<std::string>>{Eq(kSync), line_of("❌ Prefetch maxBorrowable ERR — ", m)};
    };
    // The quote limit is asked first; a failure of either leaves the cache untouched.
    add("quote limit", {"GET", kLimit, 1},
        {wrong("amount an object", {{"amount", {{"v", "1"}}}},
               "amount of /sapi/v1/margin/maxBorrowable is not a number: not a number: object")},
        refresh_failed, false);
    add("base limit", {"GET", kLimit, 2}, {}, refresh_failed, false);
    // Without a price the portfolio line is written without price and equity.
    add(
        "price", {"GET", kTicker, 0}, {wrong("price a list", {{"symbol", "BTCUSDC"}, {"price", {"1"}}}, "")},
        [](const Message&) {
            return std::vector<Matcher<std::string>>{
                Eq(kSync), Eq(kPrefetchOk),
                Eq("📊 Prefetch Portfolio BTCUSDC — pos=LONG | free: BTC 0.050000 USDC 0.00 | debt: BTC 0.000000 USDC "
                   "1000.00")};
        },
        true);
    add(
        "portfolio", {"GET", kAccount}, {},
        [](const Message& m) {
            return std::vector<Matcher<std::string>>{Eq(kSync), Eq(kPrefetchOk), line_of(kPortfolioError, m)};
        },
        true);
    return rows;
}

TEST_F(FaultTest, BorrowingLimitRefreshSurvivesItsFaults) {
    const BorrowLimits other_pair{"ETHUSDT", "ETH", "USDT", 3.0, 4.0, true, "test-key", true};
    // The refresh reads beside a long that owes 1000 USDC: two thirds of limits of 1500 USDC and 0.3 BTC,
    // which leaves 500 USDC and 0.1 BTC to borrow.
    exchange.set_max_borrowable("USDC", 1'500.0);
    exchange.set_max_borrowable("BTC", 0.3);
    for (const PrefetchRow& row : prefetch_rows()) {
        SCOPED_TRACE(row.name);
        fresh_engine();
        TraderEngineTestAccess::pos_monitor_next(*engine) = kStart + 1e6; // the monitor has its own table
        TraderEngineTestAccess::cached(*engine) = other_pair;
        clock->set(kStart + 90.0); // 22:14:50, ten seconds before the boundary
        reset_exchange({.free = 0.05}, {.borrowed = 1000.0});
        inject(row.target, row.fault.answer);
        short_timeouts(row.fault.late);
        loop_pass();
        short_timeouts(false);

        EXPECT_THAT(logs(), ElementsAreArray(row.lines));
        if (row.limits_filled) {
            EXPECT_EQ(TraderEngineTestAccess::cached(*engine).symbol, "BTCUSDC");
            EXPECT_DOUBLE_EQ(TraderEngineTestAccess::cached(*engine).max_quote, 455.0);
        } else {
            EXPECT_EQ(TraderEngineTestAccess::cached(*engine).symbol, other_pair.symbol);
            EXPECT_EQ(TraderEngineTestAccess::cached(*engine).max_base, other_pair.max_base);
            EXPECT_EQ(TraderEngineTestAccess::cached(*engine).max_quote, other_pair.max_quote);
        }
        // A failed refresh is not repeated for the same boundary.
        clear_logs();
        exchange.clear_requests();
        loop_pass();
        EXPECT_THAT(logs(), IsEmpty());
        EXPECT_THAT(exchange.requests(), IsEmpty());
        expect_clean();

        // The next boundary's refresh works.
        clock->advance(300.0);
        reset_exchange({.free = 0.05}, {.borrowed = 1000.0});
        loop_pass();
        EXPECT_THAT(logs(), ElementsAre(kSync, kPrefetchOk, kPrefetchPortfolio));
        EXPECT_EQ(TraderEngineTestAccess::cached(*engine).symbol, "BTCUSDC");
        expect_clean();
    }
}

} // namespace
