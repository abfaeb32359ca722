/*
 * Plays a margin exchange for tests, with one isolated and one cross account kept in memory and
 * served over HTTP. A request first meets the scripted answers; without a match the model decodes
 * it, charges due interest, checks key, signature and timestamp on the /sapi/ routes, and applies
 * it to the chosen account. Orders that rest lock funds and trade when the test moves the market
 * or fills them in part; market orders trade at once, and both end in the same settlement of
 * balances, commission and repayment. One mutex guards the model and another the scripts, and the
 * private helpers expect the model's mutex to be held by whoever called them. Texts are checked as
 * whole units of 1e-8, while balances are doubles compared with a small tolerance.
 */
#include "fake_margin_exchange.hpp"

#include "common/crypto.hpp"
#include "common/number_text.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace pellomar::testing {

namespace {

using Params = std::map<std::string, std::string>;

// Balance checks allow this much slack, so paying 0.1 + 0.2 out of 0.3 is not refused over the
// last bit of a double. It lies far below 1e-8, the smallest amount the answers can show.
constexpr double kDust = 1e-12; // below this a balance difference is rounding noise

// The -1 for a character that is no hex digit lets url_decode tell a real escape from a stray
// percent sign.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A percent sign without two hex digits after it is copied as it stands, so malformed input
// neither fails nor reads past the end: "5%" stays "5%".
std::string url_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            // "%2C" gives 2 * 16 + 12 = 44, the comma.
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            // Skips the two digits; the loop's own step then passes the percent sign.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The first value of every key, decoded.
Params decoded_params(const RecordedRequest& request) {
    // emplace leaves a key that is already there alone, which is how the first value wins over
    // later duplicates. Only the query is read, so a POST must carry its parameters there too, not
    // in the body.
    Params out;
    for (const auto& [key, value] : request.params())
        out.emplace(url_decode(key), url_decode(value));
    return out;
}

// A decimal text in exact units of 1e-8; none for signs, letters, exponents or more than 8 decimals.
std::optional<std::int64_t> units(const std::string& text) {
    // For "12.5" the whole part is "12" and the fraction "5", padded to "50000000", which gives
    // 1,250,000,000 units. Without a point, find returns npos and the whole text counts as the
    // whole part.
    const std::size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    const auto digits = [](const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Ten digits are at most 9,999,999,999, which times 1e8 still fits into 64 bits, so the sum
    // below cannot overflow. "5." passes with an empty fraction, ".5" fails for want of a whole
    // part, and "1.2.3" fails because its fraction holds a point.
    if (whole.empty() || whole.size() > 10 || !digits(whole) || fraction.size() > 8 || !digits(fraction))
        return std::nullopt;
    // Pads on the right, since the first decimal is worth the most: "5" means 50,000,000 units,
    // not 5.
    fraction.resize(8, '0');
    return std::stoll(whole) * 100'000'000 + std::stoll(fraction);
}

double units_to_double(std::int64_t value) {
    return static_cast<double>(value) / 1e8;
}

// Step and tick of the filters in units; 0 disables the check.
std::int64_t rule_units(const std::string& text) {
    // A rule text that units cannot read counts as 0 as well, so it switches its check off instead
    // of failing the order.
    return text.empty() ? 0 : units(text).value_or(0);
}

// A parameter sent with an empty value counts as not sent. The pointer leads into `params` and
// holds only as long as that map does.
const std::string* find(const Params& params, const std::string& key) {
    const auto it = params.find(key);
    return it == params.end() || it->second.empty() ? nullptr : &it->second;
}

FakeResponse missing(const std::string& key) {
    return FakeMarginExchange::error(-1102,
                                     "Mandatory parameter '" + key + "' was not sent, was empty/null, or malformed.");
}

json error_body(int code, const std::string& msg) {
    return json{{"code", code}, {"msg", msg}};
}

} // namespace

FakeMarginExchange::FakeMarginExchange(std::shared_ptr<Clock> clock, std::string symbol, std::string base,
                                       std::string quote)
    : _clock(std::move(clock)), _symbol(std::move(symbol)), _base(std::move(base)), _quote(std::move(quote)) {
    // Both assets of the pair exist in both accounts from the start, so the cross account lists
    // them before a test sets any balance.
    for (Book* book : {&_isolated, &_cross}) {
        book->assets[_base] = {};
        book->assets[_quote] = {};
    }
    // Interest counts from the hour of construction; accrue_interest only charges hours that begin
    // after it.
    _interest_hour = static_cast<long long>(std::floor(_clock->now() / 3600.0));
    // The follow-up actions run once the answer is built but before it goes back to the server.
    // They see the effects of the request, and what they change does not show in this answer.
    _http.on_default([this](const RecordedRequest& request) {
        FakeResponse answer = handle(request);
        run_after(request);
        return answer;
    });
}

// Says whether the rule applies to the request and uses up one of its calls if so. A negative
// count never runs down, and 0 means spent. The predicate is asked before the count drops, so a
// request it turns away costs nothing; both callers hold the script mutex while it runs.
bool FakeMarginExchange::Rule::take(const RecordedRequest& request) {
    if (method != request.method || path != request.path || remaining == 0) return false;
    if (when && !when(request)) return false;
    if (remaining > 0) --remaining;
    return true;
}

void FakeMarginExchange::after_answering(const std::string& method, const std::string& path, std::function<void()> then,
                                         int times, Match when) {
    std::lock_guard lock(_script_mutex);
    _afters.push_back(After{{method, path, times, std::move(when)}, std::move(then)});
}

void FakeMarginExchange::run_after(const RecordedRequest& request) {
    // The actions are copied out because the rule that owns one may be erased before the action
    // runs.
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(_script_mutex);
        // Each matching rule fires, in the order of registration, whereas for scripted answers
        // only the first match counts.
        for (After& after : _afters)
            if (after.rule.take(request)) due.push_back(after.then);
        std::erase_if(_afters, [](const After& after) { return after.rule.remaining == 0; });
    }
    // Outside the lock: an action works on the model like a test does.
    for (const auto& then : due)
        then();
}

FakeResponse FakeMarginExchange::error(int code, const std::string& msg, int status) {
    return FakeResponse::json_body(error_body(code, msg), status);
}

// The key is compared with the X-MBX-APIKEY header and the secret is the HMAC key for checking
// signatures, so the client under test must be given the same pair.
void FakeMarginExchange::set_credentials(std::string api_key, std::string api_secret) {
    std::lock_guard lock(_mutex);
    _api_key = std::move(api_key);
    _api_secret = std::move(api_secret);
}

// Shifts the reported server time and the timestamp check, which lets a test set the exchange's
// clock apart from the client's. Interest reads the clock directly and is not moved by it.
void FakeMarginExchange::set_time_offset_ms(std::int64_t offset_ms) {
    std::lock_guard lock(_mutex);
    _offset_ms = offset_ms;
}

std::int64_t FakeMarginExchange::server_time_ms() const {
    std::lock_guard lock(_mutex);
    return server_time_locked();
}

// For callers that already hold the mutex; server_time_ms takes it for everyone else. A clock at
// 1.2345 s with an offset of 500 gives 1234 + 500 = 1734.
std::int64_t FakeMarginExchange::server_time_locked() const {
    return static_cast<std::int64_t>(std::floor(_clock->now() * 1000.0)) + _offset_ms;
}

// Changes the price and nothing else: resting orders are neither triggered nor filled by this
// call, even when the new price reaches them. move_market does that.
void FakeMarginExchange::set_price(double price) {
    std::lock_guard lock(_mutex);
    _price = price;
}

// Interest is brought up to date first, so that fills which repay see the full debt. The isolated
// account is worked through before the cross one, which also sets the order of the recorded fills.
void FakeMarginExchange::move_market(double price) {
    std::lock_guard lock(_mutex);
    accrue_interest();
    _price = price;
    fill_reached(_isolated);
    fill_reached(_cross);
}

std::vector<FakeFill> FakeMarginExchange::fills() const {
    std::lock_guard lock(_mutex);
    return _fills;
}

// Zero or less switches the NOTIONAL check off.
void FakeMarginExchange::set_min_notional(double min_notional) {
    std::lock_guard lock(_mutex);
    _min_notional = min_notional;
}

// An empty name or a price of zero or less leaves the commission in the asset a trade brings in;
// otherwise settle tries this asset first.
void FakeMarginExchange::set_commission_asset(const std::string& asset, double price_in_quote) {
    std::lock_guard lock(_mutex);
    _fee_asset = asset;
    _fee_asset_price = price_in_quote;
}

// The hours already passed are charged at the old rate before the new one takes over.
void FakeMarginExchange::set_interest_rate(double hourly_rate) {
    std::lock_guard lock(_mutex);
    accrue_interest();
    _interest_rate = hourly_rate;
}

// Charges one full hour for every hour boundary passed, so a loan taken at 3599 s already owes an
// hour at 3600 s. Interest runs on the principal alone, not on earlier interest: 1000 borrowed at
// 0.00001 an hour owes 0.01 after one hour and 0.03 after three. When the clock goes back, nothing
// is charged or returned.
void FakeMarginExchange::accrue_interest() {
    const auto hour = static_cast<long long>(std::floor(_clock->now() / 3600.0));
    for (; _interest_hour < hour; ++_interest_hour)
        for (Book* book : {&_isolated, &_cross})
            for (auto& [name, balances] : book->assets)
                balances.interest += std::round(balances.borrowed * _interest_rate * 1e8) / 1e8;
}

FakeMarginExchange::Book& FakeMarginExchange::book_of(FakeAccount account) {
    return account == FakeAccount::isolated ? _isolated : _cross;
}

const FakeMarginExchange::Book& FakeMarginExchange::book_of(FakeAccount account) const {
    return account == FakeAccount::isolated ? _isolated : _cross;
}

// Only the exact text "TRUE" selects the isolated account; a missing parameter or any other
// spelling means cross.
FakeMarginExchange::Book& FakeMarginExchange::book_of(const Params& params) {
    const auto it = params.find("isIsolated");
    return it != params.end() && it->second == "TRUE" ? _isolated : _cross;
}

// The texts are kept as given and parsed for each order. An empty step or tick allows any multiple
// of 1e-8, and exchangeInfo then reports it as zero.
void FakeMarginExchange::set_filters(std::string step_size, std::string tick_size, std::string min_qty) {
    std::lock_guard lock(_mutex);
    _step = std::move(step_size);
    _tick = std::move(tick_size);
    _min_qty = std::move(min_qty);
}

// A value other than null replaces the generated exchangeInfo answer as a whole, and null brings
// the generated one back. The order checks keep using the values from set_filters and
// set_min_notional either way.
void FakeMarginExchange::set_exchange_info(json answer) {
    std::lock_guard lock(_mutex);
    _exchange_info = std::move(answer);
}

// A fraction of what a trade brings in: 0.001 takes 0.002 out of 2.
void FakeMarginExchange::set_commission_rate(double rate) {
    std::lock_guard lock(_mutex);
    _commission_rate = rate;
}

void FakeMarginExchange::set_max_borrowable(const std::string& asset, double amount) {
    std::lock_guard lock(_mutex);
    for (Book* book : {&_isolated, &_cross})
        book->limits[asset] = amount;
}

void FakeMarginExchange::set_max_borrowable(const std::string& asset, double amount, FakeAccount account) {
    std::lock_guard lock(_mutex);
    book_of(account).limits[asset] = amount;
}

// What can still be borrowed of one asset. With limits of 2 base and 100000 quote, a loan of 25000
// quote uses a quarter of the capacity, which leaves 2 * 0.75 = 1.5 base. An asset without a
// positive limit cannot be borrowed.
double FakeMarginExchange::borrowable(const Book& book, const std::string& asset) {
    const auto limit = book.limits.find(asset);
    if (limit == book.limits.end() || !(limit->second > 0)) return 0.0;
    // Every loan uses its share of the account's capacity, whatever asset it is in.
    double used = 0.0;
    // Unpaid interest uses capacity like principal does. Debts in an asset without a positive
    // limit are left out, as there is nothing to divide by.
    for (const auto& [name, balances] : book.assets) {
        const auto own = book.limits.find(name);
        if (own != book.limits.end() && own->second > 0) used += (balances.borrowed + balances.interest) / own->second;
    }
    // Interest can push the used share past 1; the floor at zero keeps the answer from turning
    // negative.
    return std::round(limit->second * std::max(0.0, 1.0 - used) * 1e8) / 1e8;
}

// Replaces the whole row, debts and locked amount included. The locks noted for resting orders are
// kept, and cancel_where copes with a locked amount smaller than they say.
void FakeMarginExchange::set_asset(const std::string& asset, FakeAsset balances, FakeAccount account) {
    std::lock_guard lock(_mutex);
    book_of(account).assets[asset] = balances;
}

// Looks the asset up without creating it, so asking for an unknown one yields default balances and
// leaves the account as it was. Interest is not charged here; the figures are those of the last
// accrual.
FakeAsset FakeMarginExchange::asset(const std::string& asset, FakeAccount account) const {
    std::lock_guard lock(_mutex);
    const Book& book = book_of(account);
    const auto it = book.assets.find(asset);
    return it == book.assets.end() ? FakeAsset{} : it->second;
}

std::vector<FakeOrder> FakeMarginExchange::open_orders(FakeAccount account) const {
    std::lock_guard lock(_mutex);
    return book_of(account).orders;
}

// Puts an order into the book past all checks, and overwrites its id. Nothing is locked for it, so
// cancelling it frees nothing and a fill pays out of the free balance.
long long FakeMarginExchange::add_open_order(FakeOrder order, FakeAccount account) {
    std::lock_guard lock(_mutex);
    order.order_id = _next_order_id++;
    book_of(account).orders.push_back(order);
    return order.order_id;
}

// Queues an answer given in place of the model's, which then does not see the request. When
// several scripts match, the one registered first is used until its calls run out.
void FakeMarginExchange::script(const std::string& method, const std::string& path, FakeResponse answer, int times,
                                Match when) {
    std::lock_guard lock(_script_mutex);
    _scripts.push_back(Script{{method, path, times, std::move(when)}, std::move(answer)});
}

void FakeMarginExchange::answer_after_applying(const std::string& method, const std::string& path, FakeResponse answer,
                                               int times, Match when) {
    std::lock_guard lock(_script_mutex);
    // The last value marks the script as applied: the model still carries out the request, and the
    // client merely gets another answer, as when an order went through but its reply was lost.
    _scripts.push_back(Script{{method, path, times, std::move(when)}, std::move(answer), true});
}

void FakeMarginExchange::fill_in_part(long long order_id, double qty, FakeAccount account) {
    std::lock_guard lock(_mutex);
    accrue_interest();
    Book& book = book_of(account);
    const auto it = std::find_if(book.orders.begin(), book.orders.end(),
                                 [&](const FakeOrder& o) { return o.order_id == order_id; });
    if (it == book.orders.end()) throw std::logic_error("no resting order " + std::to_string(order_id));
    // Copied because cancel_where below removes the element the iterator points to.
    FakeOrder order = *it;
    const double executed = units_to_double(units(order.executed).value_or(0)) + qty;
    const double left = units_to_double(*units(order.quantity)) - executed;
    // Checked before any order or lock is touched. A fill that would complete the order is refused
    // here, because the code below always puts a remainder back.
    if (!(qty > 0) || left <= kDust) throw std::logic_error("a part fill leaves part of the order");
    // Once one leg of an OCO trades, the other expires; what they locked is free again to pay with, and the rest
    // of this order locks its share anew.
    cancel_where(book, [&](const FakeOrder& o) {
        return o.order_id == order_id || (order.order_list_id >= 0 && o.order_list_id == order.order_list_id);
    });
    // An order without a limit price trades at the current market price.
    const double price = order.price.empty() ? _price : units_to_double(*units(order.price));
    const bool sell = order.side == "SELL";
    const bool repays = order.side_effect == "AUTO_REPAY" || order.side_effect == "AUTO_BORROW_REPAY";
    const Settled settled = settle(book, !sell, qty, price, repays);
    // The recorded fill shows only the quantity of this trade, while the order put back carries
    // the running total.
    FakeOrder part = order;
    part.executed = fixed(qty, 8);
    _fills.push_back(FakeFill{part, fixed(price, 8), fixed(settled.commission, 8), settled.commission_asset});
    order.executed = fixed(executed, 8);
    // The old lock was freed as a whole, so the rest needs its own: the remaining base for a SELL,
    // its cost at the trade price for a BUY.
    if (!lock_funds(book, order.order_id, sell ? _base : _quote, sell ? left : left * price))
        throw std::logic_error("the rest of the order cannot be locked");
    // The order keeps its id but moves to the end of the book.
    book.orders.push_back(order);
}

// Drops pending answers and follow-up actions; balances, orders and fills stay.
void FakeMarginExchange::clear_scripts() {
    std::lock_guard lock(_script_mutex);
    _scripts.clear();
    _afters.clear();
}

// Picks the answer under the script mutex but runs the model after releasing it, so the two
// mutexes are not held together here.
FakeResponse FakeMarginExchange::handle(const RecordedRequest& request) {
    std::optional<Script> scripted;
    {
        std::lock_guard lock(_script_mutex);
        for (auto it = _scripts.begin(); it != _scripts.end(); ++it) {
            if (!it->rule.take(request)) continue;
            // Copied before the erase below can destroy it; the loop then stops at once, as the
            // iterator no longer holds.
            scripted = *it;
            if (it->rule.remaining == 0) _scripts.erase(it);
            break;
        }
    }
    if (!scripted) return model_answer(request);
    // The model acts on the request all the same; only its answer is lost.
    if (scripted->applied) model_answer(request);
    return scripted->answer;
}

// Holds the model's mutex for the whole request, so a request sees and leaves a consistent
// account. Interest is charged before anything is answered, which makes balances, borrowing room
// and repayments reflect the current hour.
FakeResponse FakeMarginExchange::model_answer(const RecordedRequest& request) {
    const Params params = decoded_params(request);
    std::lock_guard lock(_mutex);
    accrue_interest();
    // Only these routes need a key and a signature; time, price and exchange information below are
    // public.
    if (request.path.starts_with("/sapi/")) return handle_signed(request, params);

    const std::string route = request.method + " " + request.path;
    if (route == "GET /api/v3/time") return FakeResponse::json_body({{"serverTime", server_time_locked()}});
    if (route == "GET /api/v3/ticker/price") {
        if (params.count("symbol") == 0 || params.at("symbol") != _symbol) return error(-1121, "Invalid symbol.");
        return FakeResponse::json_body({{"symbol", _symbol}, {"price", fixed(_price, 8)}});
    }
    if (route == "GET /api/v3/exchangeInfo") {
        if (!_exchange_info.is_null()) return FakeResponse::json_body(_exchange_info);
        const auto or_zero = [](const std::string& text) { return text.empty() ? std::string("0.00000000") : text; };
        // The order checks use the step, tick, minimum quantity and minimum notional; the upper
        // bounds are only reported.
        json filters = json::array();
        filters.push_back({{"filterType", "PRICE_FILTER"},
                           {"minPrice", or_zero(_tick)},
                           {"maxPrice", "1000000.00000000"},
                           {"tickSize", or_zero(_tick)}});
        filters.push_back({{"filterType", "LOT_SIZE"},
                           {"minQty", or_zero(_min_qty)},
                           {"maxQty", "9000.00000000"},
                           {"stepSize", or_zero(_step)}});
        filters.push_back({{"filterType", "MARKET_LOT_SIZE"},
                           {"minQty", "0.00000000"},
                           {"maxQty", "100.00000000"},
                           {"stepSize", "0.00000000"}});
        filters.push_back({{"filterType", "NOTIONAL"},
                           {"minNotional", fixed(_min_notional, 8)},
                           {"applyMinToMarket", true},
                           {"maxNotional", "9000000.00000000"},
                           {"applyMaxToMarket", false},
                           {"avgPriceMins", 5}});
        json symbol = {{"symbol", _symbol}, {"status", "TRADING"}, {"baseAsset", _base}, {"quoteAsset", _quote}};
        symbol["filters"] = filters;
        return FakeResponse::json_body(
            {{"timezone", "UTC"}, {"serverTime", server_time_locked()}, {"symbols", json::array({symbol})}});
    }
    return error(-1, "no route " + request.path, 404);
}

// The checks run in a fixed order of key, signature, timestamp and route, so a request with
// several mistakes reports the first of these.
FakeResponse FakeMarginExchange::handle_signed(const RecordedRequest& request, const Params& params) {
    if (request.header("X-MBX-APIKEY") != _api_key)
        return error(-2015, "Invalid API-key, IP, or permissions for action.", 401);
    // The signature has to be the last parameter, because everything before it is the signed text:
    // for "asset=X&timestamp=1&signature=ab" that is "asset=X&timestamp=1". The raw query is used
    // since the decoded map has lost order and escaping. A query that starts with the signature
    // has no "&" before it and counts as unsigned.
    const std::string marker = "&signature=";
    const std::size_t at = request.query.rfind(marker);
    if (at == std::string::npos) return missing("signature");
    if (request.query.substr(at + marker.size()) != hmac_sha256_hex(_api_secret, request.query.substr(0, at)))
        return error(-1022, "Signature for this request is not valid.");
    const std::string* timestamp = find(params, "timestamp");
    const auto ts = timestamp ? parse_integer(*timestamp) : std::nullopt;
    if (!ts) return missing("timestamp");
    long long window = 5000;
    // A window that is no integer becomes -1 and is turned away by the range check below; 60000
    // itself is still allowed.
    if (const std::string* rw = find(params, "recvWindow")) window = parse_integer(*rw).value_or(-1);
    if (window < 0 || window > 60000) return error(-1131, "recvWindow must be less than 60000");
    const std::int64_t now = server_time_locked();
    // The timestamp may be up to 999 ms ahead and as old as the window. With a server time of
    // 100000 and a window of 5000, values from 95000 to 100999 pass.
    if (!(*ts < now + 1000 && now - *ts <= window))
        return error(-1021, "Timestamp for this request is outside of the recvWindow.");

    const std::string route = request.method + " " + request.path;
    if (route == "GET /sapi/v1/margin/account") {
        json rows = json::array();
        for (const auto& [name, balances] : _cross.assets)
            rows.push_back(asset_row(_cross, name));
        return FakeResponse::json_body({{"borrowEnabled", true},
                                        {"marginLevel", "999.00000000"},
                                        {"tradeEnabled", true},
                                        {"transferEnabled", true},
                                        {"userAssets", rows}});
    }
    if (route == "GET /sapi/v1/margin/isolated/account") {
        json rows = json::array();
        // The text must be exactly this pair. Without the parameter, or with another value, the
        // answer is an empty list and not an error.
        if (const std::string* symbols = find(params, "symbols"); symbols && *symbols == _symbol) {
            rows.push_back({{"baseAsset", asset_row(_isolated, _base)},
                            {"quoteAsset", asset_row(_isolated, _quote)},
                            {"symbol", _symbol},
                            {"isolatedCreated", true},
                            {"enabled", true},
                            {"marginLevel", "999.00000000"},
                            {"marginLevelStatus", "EXCESSIVE"},
                            {"indexPrice", fixed(_price, 8)},
                            {"liquidatePrice", "0.00000000"},
                            {"tradeEnabled", true}});
        }
        return FakeResponse::json_body({{"assets", rows}, {"totalAssetOfBtc", "0.00000000"}});
    }
    if (route == "GET /sapi/v1/margin/maxBorrowable") {
        const std::string* asset = find(params, "asset");
        if (!asset) return missing("asset");
        // This route names the isolated account by its pair rather than with isIsolated.
        const std::string* isolated = find(params, "isolatedSymbol");
        if (isolated && *isolated != _symbol) return error(-1121, "Invalid symbol.");
        const Book& account = isolated ? _isolated : _cross;
        // "borrowLimit" is the configured limit, "amount" what current loans leave of it; both are
        // zero for an asset without a limit.
        const auto limit = account.limits.find(*asset);
        return FakeResponse::json_body(
            {{"amount", fixed(borrowable(account, *asset), 8)},
             {"borrowLimit", fixed(limit == account.limits.end() ? 0.0 : limit->second, 8)}});
    }
    Book& book = book_of(params);
    // Comes before the symbol check because a loan names an asset, not a pair.
    if (route == "POST /sapi/v1/margin/borrow-repay") return borrow_repay(book, params);

    // Everything below works on the pair's orders.
    const std::string* symbol = find(params, "symbol");
    if (!symbol) return missing("symbol");
    if (*symbol != _symbol) return error(-1121, "Invalid symbol.");
    if (route == "GET /sapi/v1/margin/openOrders") {
        json list = json::array();
        for (const FakeOrder& order : book.orders)
            list.push_back(order_json(order));
        return FakeResponse::json_body(list);
    }
    if (route == "DELETE /sapi/v1/margin/openOrders") {
        json list = json::array();
        for (const FakeOrder& order : cancel_where(book, [](const FakeOrder&) { return true; })) {
            // order_json describes an order at rest, so the status has to be replaced for a
            // cancelled one.
            json row = order_json(order);
            row["status"] = "CANCELED";
            list.push_back(row);
        }
        return FakeResponse::json_body(list);
    }
    if (route == "DELETE /sapi/v1/margin/order") {
        const std::string* id_text = find(params, "orderId");
        // A missing or unreadable id becomes -1 and takes the same lookup as any other id instead
        // of getting an error of its own.
        const long long wanted = id_text ? parse_integer(*id_text).value_or(-1) : -1;
        const auto it = std::find_if(book.orders.begin(), book.orders.end(),
                                     [&](const FakeOrder& order) { return order.order_id == wanted; });
        if (it == book.orders.end()) return error(-2011, "Unknown order sent.");
        // The answer and both ids are taken now, because cancel_where erases the order that `it`
        // points to.
        json row = order_json(*it);
        row["status"] = "CANCELED";
        const long long list_id = it->order_list_id;
        const long long order_id = it->order_id;
        // Cancelling one leg of an OCO takes the other with it, though only the requested order is
        // answered. Single orders have a negative list id, and the check for that keeps them from
        // matching each other.
        cancel_where(book, [&](const FakeOrder& order) {
            return order.order_id == order_id || (list_id >= 0 && order.order_list_id == list_id);
        });
        return FakeResponse::json_body(row);
    }
    if (route == "POST /sapi/v1/margin/order") return place_order(book, params);
    if (route == "POST /sapi/v1/margin/order/oco") return place_oco(book, params);
    return error(-1, "no route " + request.path, 404);
}

namespace {

// Quantity and price rules of the pair; an answer when the value breaks one.
std::optional<FakeResponse> lot_size_failure(const std::string& text, std::int64_t step, std::int64_t min_qty) {
    // Whole units make the step test exact: with a step of 0.001, or 100000 units, 0.0015 leaves a
    // remainder of 50000 and fails, while 0.002 passes. A step of 0 skips the division. A value
    // that passes is known to be readable, so callers may use its units without asking again.
    const auto value = units(text);
    if (!value || *value <= 0 || *value < min_qty || (step > 0 && *value % step != 0))
        return FakeMarginExchange::error(-1013, "Filter failure: LOT_SIZE");
    return std::nullopt;
}

// The same exact test for prices; after it passes, callers rely on the text being readable.
std::optional<FakeResponse> price_filter_failure(const std::string& text, std::int64_t tick) {
    const auto value = units(text);
    if (!value || *value <= 0 || (tick > 0 && *value % tick != 0))
        return FakeMarginExchange::error(-1013, "Filter failure: PRICE_FILTER");
    return std::nullopt;
}

} // namespace

// Rounding matters at the limit itself: 0.29 * 100 is 28.999999999999996 as a double, yet it has
// to satisfy a minimum notional of 29.
std::optional<FakeResponse> FakeMarginExchange::notional_failure(double quantity, double price) const {
    // Compared in whole units of 1e-8 quote, as the exchange compares its decimals.
    if (_min_notional > 0 && std::llround(quantity * price * 1e8) < std::llround(_min_notional * 1e8))
        return error(-1013, "Filter failure: NOTIONAL");
    return std::nullopt;
}

// Checks everything first, then locks funds, then books the order, so a refused order leaves no
// balance changed. Market orders branch off early, since they need no price and do not rest.
FakeResponse FakeMarginExchange::place_order(Book& book, const Params& params) {
    const std::string* side = find(params, "side");
    if (!side) return missing("side");
    if (*side != "BUY" && *side != "SELL") return error(-1100, "Illegal characters found in parameter 'side'.");
    const std::string* type = find(params, "type");
    if (!type) return missing("type");
    if (*type == "MARKET") return market_order(book, params, *side);

    // A stop-limit type is in both groups: the stop price wakes it and the limit price bounds the
    // trade. LIMIT_MAKER is not accepted here and exists only as a leg of an OCO.
    const bool needs_price = *type == "LIMIT" || *type == "STOP_LOSS_LIMIT" || *type == "TAKE_PROFIT_LIMIT";
    const bool needs_stop = *type == "STOP_LOSS" || *type == "STOP_LOSS_LIMIT" || *type == "TAKE_PROFIT_LIMIT";
    if (!needs_price && !needs_stop) return error(-1116, "Invalid orderType.");
    const std::string* quantity = find(params, "quantity");
    if (!quantity) return missing("quantity");
    const std::string* price = find(params, "price");
    if (needs_price && !price) return missing("price");
    const std::string* stop = find(params, "stopPrice");
    if (needs_stop && !stop) return missing("stopPrice");
    if (needs_price && !find(params, "timeInForce")) return missing("timeInForce");

    if (auto failure = lot_size_failure(*quantity, rule_units(_step), rule_units(_min_qty))) return *failure;
    // Only the prices the type uses are tested; a price sent along with STOP_LOSS is ignored and
    // not stored either.
    for (const std::string* p : {needs_price ? price : nullptr, needs_stop ? stop : nullptr})
        if (p)
            if (auto failure = price_filter_failure(*p, rule_units(_tick))) return *failure;
    if (needs_stop) {
        // A stop-loss sits below the price for a SELL and above it for a BUY; a take-profit the reverse.
        const double trigger = units_to_double(*units(*stop));
        // True when the trigger must lie below the market: a stop-loss SELL or a take-profit BUY.
        // fill_reached works out the direction in the same way, and the two must agree.
        const bool below = (*type != "TAKE_PROFIT_LIMIT") == (*side == "SELL");
        // A trigger equal to the market is refused too. At a price of 100, a STOP_LOSS SELL at 99
        // is accepted and one at 100 is not.
        if (below ? !(trigger < _price) : !(trigger > _price)) return error(-2010, "Order would trigger immediately.");
    }

    // What the order would spend stays locked while it rests; a resting order never borrows.
    const double lock_price = units_to_double(*units(needs_price ? *price : *stop));
    const double quantity_value = units_to_double(*units(*quantity));
    if (auto failure = notional_failure(quantity_value, lock_price)) return *failure;
    // Only read here, so a failed lock uses up no id. The order takes this same number below,
    // which is what ties the lock to it.
    const long long order_id = _next_order_id;
    // A SELL locks the base quantity and a BUY the quote cost: buying 0.5 at 100 locks 50.
    if (!lock_funds(book, order_id, *side == "SELL" ? _base : _quote,
                    *side == "SELL" ? quantity_value : quantity_value * lock_price))
        return error(-2010, "Account has insufficient balance for requested action.");

    FakeOrder order;
    order.order_id = _next_order_id++;
    order.side = *side;
    order.type = *type;
    order.quantity = *quantity;
    // Empty means no limit price, and likewise no trigger for the stop price below; the fill code
    // decides by that.
    order.price = price && needs_price ? *price : "";
    order.stop_price = stop && needs_stop ? *stop : "";
    // The side effect is only stored here. Its repaying part takes effect when the order trades.
    if (const std::string* effect = find(params, "sideEffectType")) order.side_effect = *effect;
    // The order rests even if the market already satisfies its limit; trades come from move_market
    // or fill_in_part.
    book.orders.push_back(order);
    json answer = order_json(order);
    answer["transactTime"] = server_time_locked();
    return FakeResponse::json_body(answer);
}

// Books two orders that share a list id, of which at most one trades: whatever fills or cancels
// one leg removes the other.
FakeResponse FakeMarginExchange::place_oco(Book& book, const Params& params) {
    // Checking all keys up front is what allows the plain lookups with at() below.
    for (const char* key : {"side", "quantity", "price", "stopPrice", "stopLimitPrice", "stopLimitTimeInForce"})
        if (!find(params, key)) return missing(key);
    const std::string& side = params.at("side");
    if (side != "BUY" && side != "SELL") return error(-1100, "Illegal characters found in parameter 'side'.");
    if (auto failure = lot_size_failure(params.at("quantity"), rule_units(_step), rule_units(_min_qty)))
        return *failure;
    for (const char* key : {"price", "stopPrice", "stopLimitPrice"})
        if (auto failure = price_filter_failure(params.at(key), rule_units(_tick))) return *failure;

    const double limit = units_to_double(*units(params.at("price")));
    const double stop = units_to_double(*units(params.at("stopPrice")));
    // The market must lie strictly between the two: at 100, a SELL may pair a limit of 110 with a
    // stop of 95, and a BUY a limit of 90 with a stop of 105.
    const bool ordered = side == "SELL" ? (limit > _price && _price > stop) : (limit < _price && _price < stop);
    if (!ordered) return error(-2010, "The relationship of the prices for the orders is not correct.");

    // The list locks once, for the leg that would spend the most.
    const double quantity = units_to_double(*units(params.at("quantity")));
    const double stop_limit = units_to_double(*units(params.at("stopLimitPrice")));
    for (const double leg_price : {limit, stop_limit})
        if (auto failure = notional_failure(quantity, leg_price)) return *failure;
    // The lock is filed under the id the stop leg takes next; the limit leg has none of its own.
    // Since both legs leave the book together, it is freed whichever of them ends the list. A BUY
    // of 2 with a limit of 90 and a stop limit of 112 locks 2 * 112 = 224.
    if (!lock_funds(book, _next_order_id, side == "SELL" ? _base : _quote,
                    side == "SELL" ? quantity : quantity * std::max(limit, stop_limit)))
        return error(-2010, "Account has insufficient balance for requested action.");

    const long long list_id = _next_list_id++;
    const std::string effect = find(params, "sideEffectType") ? params.at("sideEffectType") : "NO_SIDE_EFFECT";
    // Has to be built before the limit leg, because it must receive the id the funds were locked
    // under.
    FakeOrder stop_leg{
        _next_order_id++,       list_id, side, "STOP_LOSS_LIMIT", params.at("quantity"), params.at("stopLimitPrice"),
        params.at("stopPrice"), effect};
    // With no stop price, this leg can fill as soon as its limit is reached, without a trigger.
    FakeOrder limit_leg{_next_order_id++,   list_id, side,  "LIMIT_MAKER", params.at("quantity"),
                        params.at("price"), "",      effect};
    book.orders.push_back(stop_leg);
    book.orders.push_back(limit_leg);

    json orders = json::array();
    json reports = json::array();
    for (const FakeOrder& leg : {stop_leg, limit_leg}) {
        orders.push_back({{"symbol", _symbol},
                          {"orderId", leg.order_id},
                          {"clientOrderId", "fake-" + std::to_string(leg.order_id)}});
        reports.push_back(order_json(leg));
    }
    return FakeResponse::json_body({{"orderListId", list_id},
                                    {"contingencyType", "OCO"},
                                    {"listStatusType", "EXEC_STARTED"},
                                    {"listOrderStatus", "EXECUTING"},
                                    {"listClientOrderId", "fake-list-" + std::to_string(list_id)},
                                    {"transactionTime", server_time_locked()},
                                    {"symbol", _symbol},
                                    {"orders", orders},
                                    {"orderReports", reports}});
}

// Trades at once and in full at the current price. A quantity takes precedence over quoteOrderQty
// when both are sent.
FakeResponse FakeMarginExchange::market_order(Book& book, const Params& params, const std::string& side) {
    const std::int64_t step = rule_units(_step);
    double qty = 0.0;
    if (const std::string* quantity = find(params, "quantity")) {
        if (auto failure = lot_size_failure(*quantity, step, rule_units(_min_qty))) return *failure;
        qty = units_to_double(*units(*quantity));
    } else if (const std::string* quote_qty = find(params, "quoteOrderQty")) {
        const auto spend = units(*quote_qty);
        // Also keeps the division below from running with a price of zero.
        if (!spend || *spend <= 0 || !(_price > 0)) return error(-1013, "Filter failure: NOTIONAL");
        // Rounded down so the order never costs more than was offered. Spending 100 at a price of
        // 30 gives 333333333 units; with a step of 0.01 the remainder of 333333 is cut off, which
        // leaves 3.33.
        auto qty_units = static_cast<std::int64_t>(std::floor(units_to_double(*spend) / _price * 1e8));
        if (step > 0) qty_units -= qty_units % step;
        if (qty_units <= 0 || qty_units < rule_units(_min_qty)) return error(-1013, "Filter failure: LOT_SIZE");
        qty = units_to_double(qty_units);
    } else {
        return missing("quantity");
    }
    // Tests the quantity after rounding: the 3.33 above are worth 99.9 and would miss a minimum of
    // 100.
    if (auto failure = notional_failure(qty, _price)) return *failure;

    const std::string effect = find(params, "sideEffectType") ? params.at("sideEffectType") : "NO_SIDE_EFFECT";
    const bool may_borrow = effect == "MARGIN_BUY" || effect == "AUTO_BORROW_REPAY";
    const bool repays = effect == "AUTO_REPAY" || effect == "AUTO_BORROW_REPAY";
    const bool buy = side == "BUY";
    const std::string& pay_asset = buy ? _quote : _base;

    FakeAsset& paying = book.assets[pay_asset];
    // What the free balance lacks: buying 2 at 100 with 150 free lacks 50. Locked funds do not
    // help.
    const double shortfall = (buy ? qty * _price : qty) - paying.free;
    double borrowed_now = 0.0;
    if (shortfall > kDust) {
        if (!may_borrow || shortfall > borrowable(book, pay_asset) + kDust)
            return error(-2010, "Account has insufficient balance for requested action.");
        // The loan is added to the free balance first, so settle can then take the full cost as if
        // it had been there all along.
        paying.borrowed += shortfall;
        paying.free += shortfall;
        borrowed_now = shortfall;
    }
    const Settled settled = settle(book, buy, qty, _price, repays);

    // The same number serves as order id and trade id. The trade is reported only in this answer:
    // it enters neither the book nor the recorded fills.
    const long long id = _next_order_id++;
    json answer = {{"symbol", _symbol},
                   {"orderId", id},
                   {"clientOrderId", "fake-" + std::to_string(id)},
                   {"isIsolated", find(params, "isIsolated") != nullptr && params.at("isIsolated") == "TRUE"},
                   {"transactTime", server_time_locked()},
                   {"price", "0"},
                   {"origQty", fixed(qty, 8)},
                   {"executedQty", fixed(qty, 8)},
                   {"cummulativeQuoteQty", fixed(qty * _price, 8)},
                   {"status", "FILLED"},
                   {"timeInForce", "GTC"},
                   {"type", "MARKET"},
                   {"side", side}};
    // The borrow fields appear only when this order took out a loan.
    if (borrowed_now > 0) {
        answer["marginBuyBorrowAmount"] = fixed(borrowed_now, 8);
        answer["marginBuyBorrowAsset"] = pay_asset;
    }
    answer["fills"] = json::array({{{"price", fixed(_price, 8)},
                                    {"qty", fixed(qty, 8)},
                                    {"commission", fixed(settled.commission, 8)},
                                    {"commissionAsset", settled.commission_asset},
                                    {"tradeId", id}}});
    return FakeResponse::json_body(answer);
}

// Moves the balances for one trade and reports the commission with the asset it was taken in. It
// does not check funds; the callers have borrowed, or released the order's lock, beforehand.
FakeMarginExchange::Settled FakeMarginExchange::settle(Book& book, bool buy, double qty, double price, bool repays) {
    const std::string& pay_asset = buy ? _quote : _base;
    const std::string& get_asset = buy ? _base : _quote;
    const double pay = buy ? qty * price : qty;
    const double get = buy ? qty : qty * price;

    FakeAsset& paying = book.assets[pay_asset];
    // Stops at zero, so rounding in the cost cannot leave a negative balance; the next line clears
    // a leftover too small to mean anything.
    paying.free = std::max(0.0, paying.free - pay);
    if (paying.free < kDust) paying.free = 0.0;

    // The exchange keeps its commission out of what the order receives, unless the account pays it in the
    // fee asset and holds enough of that.
    Settled out{std::round(get * _commission_rate * 1e8) / 1e8, get_asset};
    // Buying 2 at a rate of 0.001 costs 0.002 in commission and brings in 1.998.
    double received = get - out.commission;
    if (!_fee_asset.empty() && _fee_asset_price > 0 && out.commission > 0) {
        // The commission is first valued in quote, in which it already stands for a SELL. Those
        // 0.002 base at a price of 100 are 0.2 quote, or 0.0005 of a fee asset worth 400.
        const double quote_value = buy ? out.commission * price : out.commission;
        const double in_fee_asset = std::round(quote_value / _fee_asset_price * 1e8) / 1e8;
        FakeAsset& fee_balance = book.assets[_fee_asset];
        // With too little of the fee asset, nothing is taken from it and the commission stays in
        // the received asset. The payment has already been deducted, so if the same asset paid for
        // the trade, only what is left counts.
        if (fee_balance.free + kDust >= in_fee_asset) {
            fee_balance.free = std::max(0.0, fee_balance.free - in_fee_asset);
            out = Settled{in_fee_asset, _fee_asset};
            // Paid from elsewhere, the commission no longer reduces what the trade brings in.
            received = get;
        }
    }
    FakeAsset& getting = book.assets[get_asset];
    getting.free += received;
    // Only debt in the received asset is repaid, so a BUY lowers a base loan and a SELL a quote
    // loan. If 100 come in against 1 interest and 60 principal, both debts drop to zero and 39
    // stay free.
    if (repays) {
        // The repay comes out of what this trade brought in, interest first.
        const double to_interest = std::min(received, getting.interest);
        getting.interest -= to_interest;
        const double to_principal = std::min(received - to_interest, getting.borrowed);
        getting.borrowed -= to_principal;
        getting.free = std::max(0.0, getting.free - to_interest - to_principal);
        if (getting.borrowed < kDust) getting.borrowed = 0.0;
    }
    return out;
}

// Settles every order of one account that the current price reaches: it first wakes the stops,
// then fills until none is left that can trade.
void FakeMarginExchange::fill_reached(Book& book) {
    const auto reached = [this](const FakeOrder& order) {
        const bool sell = order.side == "SELL";
        const double limit = order.price.empty() ? 0.0 : units_to_double(*units(order.price));
        // A stop that has not been woken cannot trade, however good its limit looks.
        if (!order.stop_price.empty() && !order.triggered) return false;
        if (order.type == "STOP_LOSS") return true; // triggered: fills at the market
        return sell ? _price >= limit : _price <= limit;
    };
    // Stops first become limits (or market orders) when the price reaches their trigger.
    for (FakeOrder& order : book.orders) {
        // Once woken, a stop stays woken. A SELL with a stop of 95 and a limit of 94 wakes when
        // the price drops to 90 but does not fill there; it waits as a limit order until the price
        // is back at 94.
        if (order.stop_price.empty() || order.triggered) continue;
        const double trigger = units_to_double(*units(order.stop_price));
        const bool below = (order.type != "TAKE_PROFIT_LIMIT") == (order.side == "SELL");
        // Here a price equal to the trigger counts as reached.
        order.triggered = below ? _price <= trigger : _price >= trigger;
    }
    // The search starts anew after every fill, because cancel_where has changed the list and may
    // have removed the other leg. Each round removes at least the order it found, so the loop
    // ends.
    for (;;) {
        const auto it = std::find_if(book.orders.begin(), book.orders.end(), reached);
        if (it == book.orders.end()) return;
        // A copy, since the original is erased before its values are used for the trade.
        const FakeOrder order = *it;
        // The fill ends the order and the rest of its list; what they locked is free again to pay with.
        cancel_where(book, [&](const FakeOrder& o) {
            return o.order_id == order.order_id || (order.order_list_id >= 0 && o.order_list_id == order.order_list_id);
        });
        // A limit order trades at its own limit even when the market has gone past it: a SELL at
        // 110 gets 110 with the market at 115.
        const double price = order.type == "STOP_LOSS" ? _price : units_to_double(*units(order.price));
        const bool repays = order.side_effect == "AUTO_REPAY" || order.side_effect == "AUTO_BORROW_REPAY";
        // A partly filled order trades what it has left.
        const double left =
            units_to_double(*units(order.quantity)) - units_to_double(units(order.executed).value_or(0));
        const Settled settled = settle(book, order.side == "BUY", left, price, repays);
        _fills.push_back(FakeFill{order, fixed(price, 8), fixed(settled.commission, 8), settled.commission_asset});
    }
}

// Moves a loan in or out directly, without a trade.
FakeResponse FakeMarginExchange::borrow_repay(Book& book, const Params& params) {
    for (const char* key : {"asset", "amount", "type"})
        if (!find(params, key)) return missing(key);
    const auto amount_units = units(params.at("amount"));
    if (!amount_units || *amount_units <= 0) return error(-1100, "Illegal characters found in parameter 'amount'.");
    const double amount = units_to_double(*amount_units);
    FakeAsset& balances = book.assets[params.at("asset")];
    const std::string& type = params.at("type");
    if (type == "BORROW") {
        // Tested against what other loans leave of the capacity, not against the configured limit.
        if (amount > borrowable(book, params.at("asset")) + kDust)
            return error(-3006, "Your borrow amount has exceed maximum borrow amount.");
        balances.borrowed += amount;
        balances.free += amount;
    } else if (type == "REPAY") {
        if (amount > balances.borrowed + balances.interest + kDust)
            return error(-3015, "Repay amount exceeds borrow amount.");
        // Only free funds can repay; what resting orders have locked does not count.
        if (amount > balances.free + kDust) return error(-3041, "Balance is not enough");
        // Interest is paid first: repaying 10 on a debt of 50 with 2 interest clears the interest
        // and leaves 42 borrowed.
        const double to_interest = std::min(amount, balances.interest);
        balances.interest -= to_interest;
        balances.borrowed = std::max(0.0, balances.borrowed - (amount - to_interest));
        balances.free = std::max(0.0, balances.free - amount);
    } else {
        return error(-1100, "Illegal characters found in parameter 'type'.");
    }
    return FakeResponse::json_body({{"tranId", _next_tran_id++}});
}

// Moves an amount from free to locked and notes it under the order's id, so that cancel_where can
// undo it. On false neither balance has changed. Isolated and cross orders share the notes without
// clashing, as their ids come from one counter.
bool FakeMarginExchange::lock_funds(Book& book, long long order_id, const std::string& asset, double amount) {
    FakeAsset& balances = book.assets[asset];
    if (amount > balances.free + kDust) return false;
    balances.free = std::max(0.0, balances.free - amount);
    balances.locked += amount;
    _locks[order_id] = {asset, amount};
    return true;
}

// Removes the chosen orders, frees what they locked and returns them. Fills use it too, to end an
// order before settling it. The predicate must compare with copied values and not with references
// into the book, because elements move while it runs.
std::vector<FakeOrder> FakeMarginExchange::cancel_where(Book& book,
                                                        const std::function<bool(const FakeOrder&)>& cancelled) {
    std::vector<FakeOrder> out;
    std::erase_if(book.orders, [&](const FakeOrder& order) {
        if (!cancelled(order)) return false;
        out.push_back(order);
        // Not every order has a lock of its own: the limit leg of an OCO and orders added by a
        // test have none.
        if (const auto it = _locks.find(order.order_id); it != _locks.end()) {
            FakeAsset& balances = book.assets[it->second.first];
            // Never frees more than is locked, which keeps the balance from going negative after a
            // test has overwritten it.
            const double released = std::min(balances.locked, it->second.second);
            balances.locked -= released;
            balances.free += released;
            _locks.erase(it);
        }
        return true;
    });
    return out;
}

// With 100 free, 50 locked, 30 borrowed and 1 interest, the total is 150 and the net 119. An asset
// the account does not hold is shown with default balances.
json FakeMarginExchange::asset_row(const Book& book, const std::string& asset) const {
    const auto it = book.assets.find(asset);
    const FakeAsset a = it == book.assets.end() ? FakeAsset{} : it->second;
    return {{"asset", asset},
            {"borrowEnabled", true},
            {"borrowed", fixed(a.borrowed, 8)},
            {"free", fixed(a.free, 8)},
            {"interest", fixed(a.interest, 8)},
            {"locked", fixed(a.locked, 8)},
            {"netAsset", fixed(a.free + a.locked - a.borrowed - a.interest, 8)},
            {"netAssetOfBtc", "0.00000000"},
            {"repayEnabled", true},
            {"totalAsset", fixed(a.free + a.locked, 8)}};
}

// Shows an order at rest, so the status is fixed and the cancel routes overwrite it. Both times
// are the moment of the answer, and an empty price or stop price is written as zero.
json FakeMarginExchange::order_json(const FakeOrder& order) const {
    const std::int64_t now = server_time_locked();
    return {{"clientOrderId", "fake-" + std::to_string(order.order_id)},
            {"cummulativeQuoteQty", "0.00000000"},
            {"executedQty", order.executed},
            {"isWorking", true},
            {"orderId", order.order_id},
            {"orderListId", order.order_list_id},
            {"origQty", order.quantity},
            {"price", order.price.empty() ? "0.00000000" : order.price},
            {"side", order.side},
            {"status", "NEW"},
            {"stopPrice", order.stop_price.empty() ? "0.00000000" : order.stop_price},
            {"symbol", _symbol},
            {"time", now},
            {"timeInForce", "GTC"},
            {"type", order.type},
            {"updateTime", now}};
}

} // namespace pellomar::testing
