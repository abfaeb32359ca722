#pragma once

#include "common/callbacks.hpp"
#include "common/clock.hpp"
#include "common/endpoints.hpp"
#include "common/json.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace pellomar {

// Exchange time minus local time, shared by every client of the process. Only the engine thread creates
// and uses clients today; each value is atomic all the same, so a second thread that syncs can never read a
// torn value. The three are written one after another without a common guard.
struct TimeOffsetCache {
    static inline std::atomic<std::int64_t> global_time_offset_ms{0};
    static inline std::atomic<double> global_time_sync_at{0.0};
    static inline std::atomic<double> global_time_sync_log_at{0.0};
    // Back to the state of a fresh process (tests).
    static void reset() {
        global_time_offset_ms = 0;
        global_time_sync_at = 0.0;
        global_time_sync_log_at = 0.0;
    }
};

// Where and how the client talks to the exchange. Production uses the defaults; tests point it at a
// loopback fake, move a manual clock and shorten the time-outs.
struct ExchangeEndpoint {
    std::string base_url = BASE_URL;
    std::shared_ptr<Clock> clock = system_clock();
    double timeout_scale = 1.0; // multiplies the 10 s / 12 s / 20 s time-outs
    // Test-only: an extra certificate authority trusted besides the system's (verification stays on).
    std::string ca_file = {};
};

// A value on the wire: a text, or an integer written in decimal digits.
using ParamValue = std::variant<std::string, long long>;
// Insertion-ordered parameters; the order is the order on the wire.
using Params = std::vector<std::pair<std::string, ParamValue>>;

// The trading-rule filters of one symbol keyed by filterType, each filter object as the exchange sent it.
using SymbolFilters = json;

// Every failure of a call: a status that is not success, a transport failure, an answer that is not JSON
// or lacks a field.
class ExchangeError : public std::runtime_error {
public:
    explicit ExchangeError(const std::string& message, long http_status = 0)
        : std::runtime_error(message), status(http_status) {}

    // The HTTP status of the answer; 0 when none came (or a good one could not be read).
    long status = 0;
};

// True when `failure` is the exchange's refusal of a request (an answer of 4xx). Anything else (a server error, a
// time-out, an answer that cannot be read) leaves open whether an order was placed.
bool refused_by_exchange(const std::exception& failure);

// Query text of a parameter map in form encoding: key=value pairs joined by "&" in map order.
std::string encode_query(const Params& params);

// The signed REST client of the exchange's spot and margin interface. Blocking calls, one request each,
// no retries, no kept connections.
class BinanceMarginClient {
public:
    BinanceMarginClient(std::string api_key, std::string api_secret, LogSink log_cb, ExchangeEndpoint endpoint = {});

    std::map<std::string, std::string> _headers() const;
    std::int64_t _server_time();
    void sync_time(bool force = false); // never throws
    std::int64_t _ts() const;
    std::string _sign(const Params& params) const;
    json _signed(const std::string& method, const std::string& path, const Params& params = {});

    double ticker_price(const std::string& symbol);
    const SymbolFilters& exchange_filters(const std::string& symbol);
    json klines_1d(const std::string& symbol, const std::string& interval = "5m", long long limit = 288);

    static std::string _side_effect_open(bool auto_borrow, bool auto_repay);
    static std::string _side_effect_close(bool auto_repay);

    json margin_account_cross();
    json margin_account_isolated(const std::string& symbol);
    double max_borrowable(const std::string& asset, const std::string& symbol, bool is_isolated);
    json open_orders(const std::string& symbol, bool is_isolated);
    // Returns, for each order of the fallback that could not be cancelled, why not (empty when the book is
    // clear); those orders stay on the book.
    std::vector<std::string> cancel_open_orders(const std::string& symbol, bool is_isolated);
    // Cancels one order by its id (an integer, or digits); the whole list when it is one leg of an OCO.
    json cancel_order(const std::string& symbol, const json& order_id, bool is_isolated);
    json borrow_repay(const std::string& asset, double amount, const std::string& action, bool is_isolated,
                      const std::string& symbol);

    json market_buy_quote(const std::string& symbol, double quote_qty, bool is_isolated, bool auto_borrow,
                          bool auto_repay);
    json market_buy_qty(const std::string& symbol, double qty, bool is_isolated, bool auto_borrow, bool auto_repay);
    json market_sell_qty(const std::string& symbol, double qty, bool is_isolated, bool auto_borrow, bool auto_repay);
    json close_long_sell(const std::string& symbol, double qty, bool is_isolated, bool auto_repay);
    json close_short_buy(const std::string& symbol, double qty, bool is_isolated, bool auto_repay);
    json place_tp_limit(const std::string& symbol, const std::string& side, double qty, double price, bool is_isolated,
                        bool auto_repay);
    json place_sl_stop(const std::string& symbol, const std::string& side, double qty, double stop_price,
                       bool is_isolated, bool auto_repay);
    json place_oco_sl_tp(const std::string& symbol, const std::string& side, double qty, double tp_price,
                         double sl_stop_price, double sl_limit_price, bool is_isolated, bool auto_repay);
    json place_sl_stop_limit(const std::string& symbol, const std::string& side, double qty, double sl_price,
                             bool is_isolated, bool auto_repay);
    json place_tp_take_profit_limit(const std::string& symbol, const std::string& side, double qty, double tp_price,
                                    bool is_isolated, bool auto_repay);

    // Fields, in order of construction. The secret is only ever the HMAC key.
    std::string api_key;
    std::string api_secret;
    LogSink _log;
    std::int64_t _time_offset_ms = 0;
    std::map<std::string, SymbolFilters> _filters_cache;

private:
    json _public_get(const std::string& path, const Params& params, double timeout_s);
    json _order(const std::string& path, Params params, bool is_isolated);

    ExchangeEndpoint _endpoint;
};

} // namespace pellomar
