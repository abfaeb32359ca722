/*
 * Turns operations on a margin account into HTTP requests and their answers into JSON, numbers or
 * an ExchangeError. Market data goes through _public_get without a key; account reads, loans and
 * orders go through _signed, which refreshes the clock offset, stamps the parameters, signs them
 * and sends them with the key header. The order methods only assemble parameters, and _order adds
 * the isolated flag on the way to _signed. Clients share the measured clock offset through
 * TimeOffsetCache, while a pair's trading filters are kept in _filters_cache after the first read.
 * Failed requests are not repeated, except that a failed bulk cancel falls back to single cancels.
 */
#include "binance_margin.hpp"

#include "common/crypto.hpp"
#include "common/http.hpp"
#include "common/number_text.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <optional>

namespace pellomar {

namespace {

// Time-outs are in seconds before the endpoint's timeout_scale is applied: a scale of 0.1 turns
// the 20 s of a signed request into 2 s.
constexpr double PUBLIC_TIMEOUT_S = 10.0;
constexpr double KLINES_TIMEOUT_S = 12.0;
constexpr double SIGNED_TIMEOUT_S = 20.0;
// The largest window the exchange accepts; the offset cache may be up to 300 s old, so take all of it.
constexpr long long RECV_WINDOW_MS = 60000;
// Serves twice in sync_time: as the age up to which the shared offset is reused, and as the least
// gap between two success lines that were not forced.
constexpr double TIME_CACHE_S = 300.0;

constexpr const char* TIME_SYNC_OK = "⏱️ Time sync OK (cache 5m).";
constexpr const char* TIME_SYNC_FAIL = "⚠️ Time sync FAIL (fallback local): ";

// Epoch milliseconds of the clock, truncated. Read from the microsecond instant rather than from
// seconds × 1000 in floating point, which can land one millisecond short.
std::int64_t epoch_ms(const Clock& clock) {
    // The count is in microseconds and the integer division drops the rest: 1999999 µs gives 1999
    // ms.
    return clock.now_utc().time_since_epoch().count() / 1000;
}

// One request; a request that got no answer becomes an error of the call with the library's message.
HttpResponse send(const std::string& method, const std::string& url,
                  std::vector<std::pair<std::string, std::string>> headers, double timeout_s,
                  const std::string& ca_file) {
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers = std::move(headers);
    request.timeout_s = timeout_s;
    request.ca_file = ca_file;
    // Only HttpError is translated, and without a status because no answer came. An answer with an
    // error status returns normally from here, so the callers have to check it.
    try {
        return http_send(request);
    } catch (const HttpError& e) {
        throw ExchangeError(e.what());
    }
}

json decode(const std::string& path, const std::string& body) {
    try {
        // An empty body does not parse either, so a successful status without content still ends
        // as an error of the call.
        return json::parse(body);
    } catch (const json::exception& e) {
        // The decoder quotes what it read last, which may be most of the answer.
        throw ExchangeError(clip_text("answer of " + path + " is not JSON: " + e.what()));
    }
}

// The body goes into log lines: a long one is cut, so one answer cannot flood the log.
std::string status_error(long status, const std::string& path, const std::string& body) {
    // Callers pass the bare path, which keeps the query and its signature out of this message.
    return "HTTP " + std::to_string(status) + " " + path + " -> " + clip_text(body);
}

// The reference points into the answer, so the caller must keep that object alive while using it.
// A field that is present but null passes; its type is for the caller to check.
const json& require_field(const json& answer, const char* key, const std::string& path) {
    if (!answer.is_object()) throw ExchangeError("answer of " + path + " is not an object");
    const auto it = answer.find(key);
    if (it == answer.end()) throw ExchangeError(std::string("answer of ") + path + " has no " + key);
    return *it;
}

// A whole number as the exchange may send it: an integer, a float without fraction, or a text of digits.
// A boolean names no order.
std::optional<long long> as_integer(const json& value) {
    if (value.is_boolean()) return std::nullopt;
    return json_to_integer(value);
}

// Null, empty text, a numeric zero and a text that parses to zero, such as "0", name no order.
// Other unusable values, such as "abc" or a boolean, are not blank: they go on to cancel_order,
// which rejects them, so the reason reaches the caller instead of being skipped.
bool is_blank_order_id(const json& id) {
    if (id.is_null()) return true;
    if (id.is_string()) {
        const auto& text = id.get_ref<const std::string&>();
        if (text.empty()) return true;
        const auto parsed = parse_integer(text);
        return parsed && *parsed == 0;
    }
    if (id.is_number()) return id.get<double>() == 0.0;
    return false;
}

std::string yes_no(bool value) {
    return value ? "TRUE" : "FALSE";
}

} // namespace

// Separates a request answered with a 4xx status from every other failure: 400 and 499 give true,
// while 500 or an exception of another type gives false. A rate limit (429) counts as refused too,
// so true does not mean that the parameters were wrong. The pointer form of dynamic_cast yields
// null for a foreign type instead of throwing.
bool refused_by_exchange(const std::exception& failure) {
    const auto* error = dynamic_cast<const ExchangeError*>(&failure);
    return error && error->status >= 400 && error->status < 500;
}

// Keeps the order of the parameters, because the signature covers this exact text. A symbol
// BTCUSDT followed by a limit of 5 becomes symbol=BTCUSDT&limit=5. A value is read as text or else
// as a long long, so another alternative added to ParamValue would throw here until it gets its
// own branch; prices and quantities therefore arrive already formatted as text.
std::string encode_query(const Params& params) {
    std::string out;
    for (const auto& [key, value] : params) {
        if (!out.empty()) out += '&';
        out += form_encode(key);
        out += '=';
        if (const auto* text = std::get_if<std::string>(&value))
            out += form_encode(*text);
        else
            out += std::to_string(std::get<long long>(value));
    }
    return out;
}

// Starts from the offset last shared by any client, so that even if this client's first sync
// fails, its timestamps use the latest known correction.
BinanceMarginClient::BinanceMarginClient(std::string api_key, std::string api_secret, LogSink log_cb,
                                         ExchangeEndpoint endpoint)
    : api_key(std::move(api_key)), api_secret(std::move(api_secret)), _log(std::move(log_cb)),
      _time_offset_ms(TimeOffsetCache::global_time_offset_ms), _endpoint(std::move(endpoint)) {
    // sync_time and _ts use the clock without a check, so it has to be set before the first
    // request.
    if (!_endpoint.clock) _endpoint.clock = system_clock();
}

// Only the key travels with the request; the secret is used for the HMAC in _sign.
std::map<std::string, std::string> BinanceMarginClient::_headers() const {
    return {{"X-MBX-APIKEY", api_key}};
}

// Needs neither key nor timestamp and never calls sync_time. That lets _server_time use it from
// inside sync_time; going through _signed there would recurse without end. Statuses from 400 up
// are errors, whereas _signed accepts nothing but 200.
json BinanceMarginClient::_public_get(const std::string& path, const Params& params, double timeout_s) {
    std::string url = _endpoint.base_url + path;
    if (!params.empty()) url += "?" + encode_query(params);
    const HttpResponse response = send("GET", url, {}, timeout_s * _endpoint.timeout_scale, _endpoint.ca_file);
    if (response.status >= 400)
        throw ExchangeError(status_error(response.status, path, response.body), response.status);
    return decode(path, response.body);
}

// A missing or fractional serverTime throws, and sync_time then treats it like any other failed
// sync.
std::int64_t BinanceMarginClient::_server_time() {
    static const std::string path = "/api/v3/time";
    const json answer = _public_get(path, {}, PUBLIC_TIMEOUT_S);
    const json& server_time = require_field(answer, "serverTime", path);
    const auto value = as_integer(server_time);
    if (!value) throw ExchangeError("serverTime of " + path + " is not an integer: " + clip_text(server_time.dump()));
    return *value;
}

// Settles the offset that _ts adds to the local clock. Without force, a shared offset younger than
// 300 s is copied and no request is sent, even if another client measured it. With force, both the
// age test and the limit on the success line are bypassed.
void BinanceMarginClient::sync_time(bool force) {
    const double now = _endpoint.clock->now();
    if (!force && now - TimeOffsetCache::global_time_sync_at < TIME_CACHE_S) {
        _time_offset_ms = TimeOffsetCache::global_time_offset_ms;
        return;
    }
    // The shared values are written only after the server time has been read and checked. A
    // failure therefore leaves the old offset and its old age in place, and the next call that
    // finds it stale tries again. If the server says 1000500 when the local clock reads 1000200,
    // the offset is +300 ms. The answer's travel time makes it slightly too small, so timestamps
    // lean towards the past, which the wide receive window absorbs.
    try {
        const std::int64_t server_ms = _server_time();
        // Travel time of the request is not compensated: the offset is taken against the arrival.
        const std::int64_t off = server_ms - epoch_ms(*_endpoint.clock);
        _time_offset_ms = off;
        TimeOffsetCache::global_time_offset_ms = off;
        TimeOffsetCache::global_time_sync_at = now;
    } catch (const std::exception& e) {
        // Every failure of the sync is reported and the request goes on with the offset the client has.
        if (_log) _log(TIME_SYNC_FAIL + std::string(e.what()));
        return;
    }
    // Keeps regular syncs from filling the log; a forced one is reported at once and restarts the
    // gap. The failure line above has no such limit.
    if (force || now - TimeOffsetCache::global_time_sync_log_at >= TIME_CACHE_S) {
        TimeOffsetCache::global_time_sync_log_at = now;
        if (_log) _log(TIME_SYNC_OK);
    }
}

// Relies on sync_time having settled the offset just before, as _signed does: a local 1000200 with
// an offset of +300 is sent as 1000500.
std::int64_t BinanceMarginClient::_ts() const {
    return epoch_ms(*_endpoint.clock) + _time_offset_ms;
}

// Returns the whole query with the signature as its last parameter, not the signature alone. The
// signed text and the sent text are the same string; encoding or reordering the parameters again
// afterwards would make the signature invalid.
std::string BinanceMarginClient::_sign(const Params& params) const {
    const std::string qs = encode_query(params);
    return qs + "&signature=" + hmac_sha256_hex(api_secret, qs);
}

// The order of steps matters: the offset is settled before the timestamp is taken, and the
// timestamp and window are added before signing, so that the signature covers them. The caller's
// parameters stay unchanged because the work is done on a copy.
json BinanceMarginClient::_signed(const std::string& method, const std::string& path, const Params& params) {
    sync_time();
    Params copy = params;
    // Overwrites a parameter the caller already supplied instead of appending a second one, so
    // that the query never carries two timestamps or two windows on account of this step.
    const auto put = [&copy](const std::string& key, ParamValue value) {
        for (auto& [k, v] : copy) {
            if (k == key) {
                v = std::move(value);
                return;
            }
        }
        copy.emplace_back(key, std::move(value));
    };
    put("timestamp", static_cast<long long>(_ts()));
    put("recvWindow", RECV_WINDOW_MS);
    const std::string qs = _sign(copy);

    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : _headers()) {
        // A line break would end the header early and smuggle the rest into the request.
        if (value.find_first_of("\r\n") != std::string::npos) throw ExchangeError("the API key contains a line break");
        headers.emplace_back(name, value);
    }
    // Parameters travel in the query for POST and DELETE as well; no body is set. A time-out
    // leaves open whether the request took effect, so an exception after an order was sent does
    // not prove that no order was placed.
    const HttpResponse response = send(method, _endpoint.base_url + path + "?" + qs, std::move(headers),
                                       SIGNED_TIMEOUT_S * _endpoint.timeout_scale, _endpoint.ca_file);
    // The status is kept in the error, so that refused_by_exchange can tell a refusal from an
    // outage.
    if (response.status != 200)
        throw ExchangeError(status_error(response.status, path, response.body), response.status);
    return decode(path, response.body);
}

double BinanceMarginClient::ticker_price(const std::string& symbol) {
    static const std::string path = "/api/v3/ticker/price";
    const json answer = _public_get(path, {{"symbol", symbol}}, PUBLIC_TIMEOUT_S);
    const json& price = require_field(answer, "price", path);
    // A conversion failure is rewrapped, so callers see the same error type as for a failed
    // request, with the pair in the message.
    try {
        return json_to_double(price);
    } catch (const std::exception& e) {
        throw ExchangeError("price of " + symbol + " is not a number: " + e.what());
    }
}

// Turns the pair's list of filters into an object keyed by filter type, so that a caller can look
// up LOT_SIZE directly. The returned reference points into the cache. Nothing here refreshes an
// entry, so later calls for the pair keep getting the first answer; a failed read throws before
// anything is stored, and the next call asks again.
const SymbolFilters& BinanceMarginClient::exchange_filters(const std::string& symbol) {
    static const std::string path = "/api/v3/exchangeInfo";
    if (const auto it = _filters_cache.find(symbol); it != _filters_cache.end()) return it->second;

    const json answer = _public_get(path, {{"symbol", symbol}}, PUBLIC_TIMEOUT_S);
    const json& symbols = require_field(answer, "symbols", path);
    if (!symbols.is_array()) throw ExchangeError("symbols of " + path + " is not a list");
    if (symbols.empty()) throw ExchangeError("no symbol " + symbol + " in the answer of " + path);
    // The request names a single pair, so the first entry is taken as its record.
    const json& first = symbols.front();
    if (!first.is_object()) throw ExchangeError("first symbol of " + path + " is not an object");

    SymbolFilters filters = json::object();
    // A record without filters yields an empty object, which is cached like a full one. A filter
    // without a filterType fails the whole read, so a partial set is not stored.
    if (const auto it = first.find("filters"); it != first.end()) {
        if (!it->is_array()) throw ExchangeError("filters of " + symbol + " is not a list");
        for (const json& filter : *it) {
            const json& type = require_field(filter, "filterType", path);
            if (!type.is_string()) throw ExchangeError("filterType of " + symbol + " is not a text");
            // A later filter of the same type replaces the earlier one.
            filters[type.get<std::string>()] = filter;
        }
    }
    return _filters_cache.emplace(symbol, std::move(filters)).first->second;
}

// The interval is the caller's, whatever the name says. The answer is handed back undecoded beyond
// JSON, so its shape is for the caller to check.
json BinanceMarginClient::klines_1d(const std::string& symbol, const std::string& interval, long long limit) {
    return _public_get("/api/v3/klines", {{"symbol", symbol}, {"interval", interval}, {"limit", limit}},
                       KLINES_TIMEOUT_S);
}

// The combined case must be tested first, or borrowing alone would match and the repayment would
// be lost. Sells opened through market_sell_qty use this choice too, so a short with auto_borrow
// alone also carries MARGIN_BUY.
std::string BinanceMarginClient::_side_effect_open(bool auto_borrow, bool auto_repay) {
    if (auto_borrow && auto_repay) return "AUTO_BORROW_REPAY";
    if (auto_borrow) return "MARGIN_BUY";
    if (auto_repay) return "AUTO_REPAY";
    return "NO_SIDE_EFFECT";
}

// Has no borrowing variant, so an order meant to close a position cannot ask for a new loan.
std::string BinanceMarginClient::_side_effect_close(bool auto_repay) {
    return auto_repay ? "AUTO_REPAY" : "NO_SIDE_EFFECT";
}

json BinanceMarginClient::margin_account_cross() {
    return _signed("GET", "/sapi/v1/margin/account");
}

json BinanceMarginClient::margin_account_isolated(const std::string& symbol) {
    return _signed("GET", "/sapi/v1/margin/isolated/account", {{"symbols", symbol}});
}

// With isolated margin the limit belongs to the pair, so the pair is sent; for cross margin the
// symbol is ignored and the limit is that of the shared account.
double BinanceMarginClient::max_borrowable(const std::string& asset, const std::string& symbol, bool is_isolated) {
    static const std::string path = "/sapi/v1/margin/maxBorrowable";
    Params params{{"asset", asset}};
    if (is_isolated) params.emplace_back("isolatedSymbol", symbol);
    const json answer = _signed("GET", path, params);
    if (!answer.is_object()) throw ExchangeError("answer of " + path + " is not an object");

    const auto it = answer.find("amount");
    // A missing, null or empty amount counts as nothing to borrow and returns 0. Any other text
    // that is not a number throws instead, so a garbled answer is not mistaken for a limit of
    // zero.
    if (it == answer.end() || it->is_null()) return 0.0;
    if (it->is_string() && it->get_ref<const std::string&>().empty()) return 0.0;
    try {
        return json_to_double(*it);
    } catch (const std::exception& e) {
        throw ExchangeError("amount of " + path + " is not a number: " + e.what());
    }
}

// Returns the answer unchecked: a caller must make sure that it is a list before reading an empty
// book from it.
json BinanceMarginClient::open_orders(const std::string& symbol, bool is_isolated) {
    return _signed("GET", "/sapi/v1/margin/openOrders", {{"symbol", symbol}, {"isIsolated", yes_no(is_isolated)}});
}

// Tries one bulk request first and goes order by order only if that throws. The result holds one
// reason for each single cancel that failed: with three orders of which the second is refused, the
// first and third are still cancelled and one text comes back. A failure of the listing itself is
// thrown to the caller.
std::vector<std::string> BinanceMarginClient::cancel_open_orders(const std::string& symbol, bool is_isolated) {
    Params bulk{{"symbol", symbol}};
    if (is_isolated) bulk.emplace_back("isIsolated", "TRUE");
    try {
        _signed("DELETE", "/sapi/v1/margin/openOrders", bulk);
        return {};
    } catch (const std::exception&) {
        // Fall back to cancelling the listed orders one by one.
    }

    std::vector<std::string> not_cancelled;
    // Listed after the bulk attempt, so orders which that request removed before its failure was
    // seen no longer come up here.
    const json orders = open_orders(symbol, is_isolated);
    if (!orders.is_array()) return not_cancelled;
    for (const json& order : orders) {
        if (!order.is_object()) throw ExchangeError("an open order of " + symbol + " is not an object");
        const auto it = order.find("orderId");
        if (it == order.end() || is_blank_order_id(*it)) continue;
        try {
            cancel_order(symbol, *it, is_isolated);
        } catch (const std::exception& e) {
            // One order that cannot be cancelled must not keep the others open; the caller hears of it.
            not_cancelled.emplace_back(e.what());
        }
    }
    return not_cancelled;
}

json BinanceMarginClient::cancel_order(const std::string& symbol, const json& order_id, bool is_isolated) {
    // A fraction would name some other order once truncated.
    const bool fractional = order_id.is_number_float() && std::trunc(order_id.get<double>()) != order_id.get<double>();
    // 12.5 is rejected, while 12.0 and "12" are both sent as 12. The id goes out as a whole
    // number, never in the decimal or exponent form of a float.
    const auto id = fractional ? std::nullopt : as_integer(order_id);
    if (!id) throw ExchangeError("orderId is not a whole number: " + order_id.dump());
    return _signed("DELETE", "/sapi/v1/margin/order",
                   {{"symbol", symbol}, {"orderId", *id}, {"isIsolated", yes_no(is_isolated)}});
}

// The action is put in upper case, so "repay" goes out as REPAY, but it is not otherwise checked.
// The pair matters for isolated margin only, where it names the account holding the loan.
json BinanceMarginClient::borrow_repay(const std::string& asset, double amount, const std::string& action,
                                       bool is_isolated, const std::string& symbol) {
    Params params{{"asset", asset}, {"amount", fixed(amount, 8)}, {"type", to_upper_ascii(action)}};
    if (is_isolated) {
        params.emplace_back("isIsolated", "TRUE");
        params.emplace_back("symbol", symbol);
    }
    return _signed("POST", "/sapi/v1/margin/borrow-repay", params);
}

// Takes the parameters by value because it may append to them. Nothing on this path consults
// exchange_filters, so quantities and prices must already fit the pair's step sizes and minimums.
json BinanceMarginClient::_order(const std::string& path, Params params, bool is_isolated) {
    if (is_isolated) params.emplace_back("isIsolated", "TRUE");
    return _signed("POST", path, params);
}

// The size is the amount to spend in the quote asset: 100 on BTCUSDT asks for 100 USDT worth of
// BTC. The base quantity bought is known only once the order has executed.
json BinanceMarginClient::market_buy_quote(const std::string& symbol, double quote_qty, bool is_isolated,
                                           bool auto_borrow, bool auto_repay) {
    return _order("/sapi/v1/margin/order",
                  {{"symbol", symbol},
                   {"side", "BUY"},
                   {"type", "MARKET"},
                   {"quoteOrderQty", fixed(quote_qty, 8)},
                   {"sideEffectType", _side_effect_open(auto_borrow, auto_repay)}},
                  is_isolated);
}

// Here the size is in the base asset: 0.5 on BTCUSDT asks for 0.5 BTC, and the cost depends on the
// fill.
json BinanceMarginClient::market_buy_qty(const std::string& symbol, double qty, bool is_isolated, bool auto_borrow,
                                         bool auto_repay) {
    return _order("/sapi/v1/margin/order",
                  {{"symbol", symbol},
                   {"side", "BUY"},
                   {"type", "MARKET"},
                   {"quantity", fixed(qty, 8)},
                   {"sideEffectType", _side_effect_open(auto_borrow, auto_repay)}},
                  is_isolated);
}

// Differs from close_long_sell only in the side effect: this one may borrow the base asset it
// sells, which is how a short is opened.
json BinanceMarginClient::market_sell_qty(const std::string& symbol, double qty, bool is_isolated, bool auto_borrow,
                                          bool auto_repay) {
    return _order("/sapi/v1/margin/order",
                  {{"symbol", symbol},
                   {"side", "SELL"},
                   {"type", "MARKET"},
                   {"quantity", fixed(qty, 8)},
                   {"sideEffectType", _side_effect_open(auto_borrow, auto_repay)}},
                  is_isolated);
}

// Does not check that a long exists or that the quantity stays within it; the caller has to size
// the order from a current reading.
json BinanceMarginClient::close_long_sell(const std::string& symbol, double qty, bool is_isolated, bool auto_repay) {
    return _order("/sapi/v1/margin/order",
                  {{"symbol", symbol},
                   {"side", "SELL"},
                   {"type", "MARKET"},
                   {"quantity", fixed(qty, 8)},
                   {"sideEffectType", _side_effect_close(auto_repay)}},
                  is_isolated);
}

// The quantity is in the base asset, the one a short owes. If commission is taken from the
// purchase, less arrives than was ordered: 0.5 less 0.1% leaves 0.4995, so the caller has to allow
// for it when the whole loan is to be repaid.
json BinanceMarginClient::close_short_buy(const std::string& symbol, double qty, bool is_isolated, bool auto_repay) {
    return _order("/sapi/v1/margin/order",
                  {{"symbol", symbol},
                   {"side", "BUY"},
                   {"type", "MARKET"},
                   {"quantity", fixed(qty, 8)},
                   {"sideEffectType", _side_effect_close(auto_repay)}},
                  is_isolated);
}

// A plain limit order that rests on the book from the start. The side is the closing one, SELL for
// a long and BUY for a short, and is sent unchanged, so it must already be in upper case, unlike
// the action of borrow_repay.
json BinanceMarginClient::place_tp_limit(const std::string& symbol, const std::string& side, double qty, double price,
                                         bool is_isolated, bool auto_repay) {
    return _order("/sapi/v1/margin/order",
                  {{"symbol", symbol},
                   {"side", side},
                   {"type", "LIMIT"},
                   {"timeInForce", "GTC"},
                   {"quantity", fixed(qty, 8)},
                   {"price", fixed(price, 8)},
                   {"sideEffectType", _side_effect_close(auto_repay)}},
                  is_isolated);
}

// Becomes a market order once the stop price is reached, so it carries no limit price and no
// timeInForce; the fill price is not bounded.
json BinanceMarginClient::place_sl_stop(const std::string& symbol, const std::string& side, double qty,
                                        double stop_price, bool is_isolated, bool auto_repay) {
    return _order("/sapi/v1/margin/order",
                  {{"symbol", symbol},
                   {"side", side},
                   {"type", "STOP_LOSS"},
                   {"quantity", fixed(qty, 8)},
                   {"stopPrice", fixed(stop_price, 8)},
                   {"sideEffectType", _side_effect_close(auto_repay)}},
                  is_isolated);
}

// Places both protective orders as one linked pair: when one leg executes, the other is cancelled,
// so the quantity is given once. To close a long bought at 100, a SELL could use a target of 110,
// a stop of 95 and a stop limit of 94.5; for a short the BUY prices lie the other way round. The
// prices are not compared here, so the caller must pass them in the right order.
json BinanceMarginClient::place_oco_sl_tp(const std::string& symbol, const std::string& side, double qty,
                                          double tp_price, double sl_stop_price, double sl_limit_price,
                                          bool is_isolated, bool auto_repay) {
    return _order("/sapi/v1/margin/order/oco",
                  {{"symbol", symbol},
                   {"side", side},
                   {"quantity", fixed(qty, 8)},
                   {"price", fixed(tp_price, 8)},
                   {"stopPrice", fixed(sl_stop_price, 8)},
                   {"stopLimitPrice", fixed(sl_limit_price, 8)},
                   {"stopLimitTimeInForce", "GTC"},
                   {"sideEffectType", _side_effect_close(auto_repay)}},
                  is_isolated);
}

// Trigger and limit are the same price, so a SELL at 95 never fills below 95. If the market jumps
// from 96 to 94, the order waits on the book until 95 is offered again, whereas place_sl_stop
// would sell at once.
json BinanceMarginClient::place_sl_stop_limit(const std::string& symbol, const std::string& side, double qty,
                                              double sl_price, bool is_isolated, bool auto_repay) {
    return _order("/sapi/v1/margin/order",
                  {{"symbol", symbol},
                   {"side", side},
                   {"type", "STOP_LOSS_LIMIT"},
                   {"timeInForce", "GTC"},
                   {"quantity", fixed(qty, 8)},
                   {"price", fixed(sl_price, 8)},
                   {"stopPrice", fixed(sl_price, 8)},
                   {"sideEffectType", _side_effect_close(auto_repay)}},
                  is_isolated);
}

// Unlike place_tp_limit, the limit order becomes active only when the market reaches the target,
// which serves as both trigger and limit. A SELL at 110 waits for 110 and then accepts no less.
json BinanceMarginClient::place_tp_take_profit_limit(const std::string& symbol, const std::string& side, double qty,
                                                     double tp_price, bool is_isolated, bool auto_repay) {
    return _order("/sapi/v1/margin/order",
                  {{"symbol", symbol},
                   {"side", side},
                   {"type", "TAKE_PROFIT_LIMIT"},
                   {"timeInForce", "GTC"},
                   {"quantity", fixed(qty, 8)},
                   {"price", fixed(tp_price, 8)},
                   {"stopPrice", fixed(tp_price, 8)},
                   {"sideEffectType", _side_effect_close(auto_repay)}},
                  is_isolated);
}

} // namespace pellomar
