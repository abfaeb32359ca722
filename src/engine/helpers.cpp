#include "helpers.hpp"

#include "common/number_text.hpp"

#include <boost/multiprecision/cpp_int.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace pellomar {

namespace {

// Index where the last `count` UTF-8 characters of `text` begin (0 when it holds fewer).
std::size_t start_of_last_chars(const std::string& text, std::size_t count) {
    std::size_t pos = text.size();
    while (count > 0 && pos > 0) {
        --pos;
        // Continuation bytes (10xxxxxx) belong to the character that starts before them.
        while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
            --pos;
        --count;
    }
    return pos;
}

using BigInt = boost::multiprecision::cpp_int;

// Decimal arithmetic keeps 28 significant digits, as a default decimal context does.
constexpr int kDecimalDigits = 28;

// sign, coefficient and exponent: (-1)^negative * coefficient * 10^exponent.
struct Decimal {
    bool negative = false;
    BigInt coefficient;
    long exponent = 0;
};

BigInt pow10(long n) {
    BigInt out = 1;
    static const BigInt ten = 10;
    for (long i = 0; i < n; ++i)
        out *= ten;
    return out;
}

long digit_count(const BigInt& value) {
    return value == 0 ? 1 : static_cast<long>(value.str().size());
}

// Reads a finite shortest text such as "101.237", "-0.3" or "1e-05".
Decimal decimal_from_text(std::string_view text) {
    Decimal out;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        out.negative = text.front() == '-';
        text.remove_prefix(1);
    }
    long exponent = 0;
    if (const auto e = text.find_first_of("eE"); e != std::string_view::npos) {
        const auto parsed = parse_integer(text.substr(e + 1));
        if (!parsed) throw std::invalid_argument("bad exponent");
        exponent = static_cast<long>(*parsed);
        text = text.substr(0, e);
    }
    std::string digits;
    for (const char c : text) {
        if (c == '.') continue;
        if (c < '0' || c > '9') throw std::invalid_argument("bad digit");
        digits += c;
    }
    if (const auto point = text.find('.'); point != std::string_view::npos)
        exponent -= static_cast<long>(text.size() - point - 1);
    if (digits.empty()) throw std::invalid_argument("no digits");
    // A leading zero would make the text read as octal.
    const auto first = digits.find_first_not_of('0');
    out.coefficient = first == std::string::npos ? BigInt(0) : BigInt(digits.substr(first));
    out.exponent = exponent;
    return out;
}

// Rounds coefficient * 10^exponent to `kDecimalDigits` significant digits, ties to the even digit.
void round_to_precision(BigInt& coefficient, long& exponent) {
    const long excess = digit_count(coefficient) - kDecimalDigits;
    if (excess <= 0) return;
    const BigInt divisor = pow10(excess);
    BigInt kept = coefficient / divisor;
    const BigInt rest = coefficient % divisor;
    const BigInt twice = rest * 2;
    if (twice > divisor || (twice == divisor && (kept & 1) != 0)) ++kept;
    exponent += excess;
    if (digit_count(kept) > kDecimalDigits) {
        kept /= 10;
        ++exponent;
    }
    coefficient = kept;
}

// The quotient a / b (b > 0) rounded to `kDecimalDigits` significant digits, ties to the even digit.
Decimal divide(const Decimal& a, const Decimal& b) {
    Decimal out;
    out.negative = a.negative != b.negative;
    if (a.coefficient == 0) return out;
    // Scale the numerator so that the integer quotient has more digits than kept, then round once.
    const long shift = kDecimalDigits + 2 + digit_count(b.coefficient) - digit_count(a.coefficient);
    BigInt numerator = a.coefficient;
    BigInt denominator = b.coefficient;
    if (shift >= 0)
        numerator *= pow10(shift);
    else
        denominator *= pow10(-shift);
    BigInt quotient = numerator / denominator;
    const BigInt rest = numerator % denominator;
    long exponent = a.exponent - b.exponent - shift;
    const long excess = digit_count(quotient) - kDecimalDigits;
    if (excess > 0) {
        const BigInt divisor = pow10(excess);
        BigInt kept = quotient / divisor;
        // What is dropped is (quotient % divisor + rest / denominator) / divisor; compare it with one half.
        const BigInt dropped = (quotient % divisor) * denominator + rest;
        const BigInt whole = divisor * denominator;
        if (dropped * 2 > whole || (dropped * 2 == whole && (kept & 1) != 0)) ++kept;
        exponent += excess;
        if (digit_count(kept) > kDecimalDigits) {
            kept /= 10;
            ++exponent;
        }
        quotient = kept;
    }
    out.coefficient = quotient;
    out.exponent = exponent;
    return out;
}

double decimal_to_double(const Decimal& value) {
    const std::string text =
        (value.negative ? "-" : "") + value.coefficient.str() + "e" + std::to_string(value.exponent);
    const auto parsed = parse_double(text);
    if (!parsed) throw std::invalid_argument("unreadable decimal");
    return *parsed;
}

// The quotient `q` of a value by the step `s`, rounded to whole steps in the given direction, plus `extra`
// steps, as a double; none when the count of steps is wider than the working precision.
std::optional<double> whole_steps(const Decimal& q, const Decimal& s, Rounding rounding, long extra) {
    BigInt whole = q.coefficient;
    if (q.exponent > 0) {
        whole *= pow10(q.exponent);
    } else if (q.exponent < 0) {
        const BigInt divisor = pow10(-q.exponent);
        const bool has_fraction = whole % divisor != 0;
        whole /= divisor;
        if (rounding == ROUND_UP && has_fraction) ++whole;
    }
    if (q.negative) whole = -whole;
    whole += extra;
    if (digit_count(abs(whole)) > kDecimalDigits) return std::nullopt;

    Decimal result;
    result.negative = whole < 0 || (whole == 0 && q.negative);
    result.coefficient = abs(whole) * s.coefficient;
    result.exponent = s.exponent;
    round_to_precision(result.coefficient, result.exponent);
    return decimal_to_double(result);
}

Decimal multiply(const Decimal& a, const Decimal& b) {
    Decimal out;
    out.negative = a.negative != b.negative;
    out.coefficient = a.coefficient * b.coefficient;
    out.exponent = a.exponent + b.exponent;
    return out;
}

std::optional<double> percentage_number(const json& v) {
    if (v.is_string()) {
        std::string text = v.get<std::string>();
        const std::string trimmed = trim(text);
        if (!trimmed.empty() && trimmed.back() == '%') {
            text.clear();
            for (const char c : trimmed)
                if (c != '%') text += c;
        }
        return parse_double(text);
    }
    if (v.is_number() || v.is_boolean()) return json_to_double(v);
    return std::nullopt;
}

} // namespace

std::pair<std::string, std::string> _parse_symbol_parts(const std::string& symbol) {
    static constexpr std::array<std::string_view, 8> quotes = {"USDT", "USDC", "BUSD", "FDUSD",
                                                               "TUSD", "EUR",  "BTC",  "ETH"};
    for (const auto quote : quotes)
        if (symbol.ends_with(quote)) return {symbol.substr(0, symbol.size() - quote.size()), std::string(quote)};
    const std::size_t split = start_of_last_chars(symbol, 4);
    return {symbol.substr(0, split), symbol.substr(split)};
}

double _floor_to_step(double value, double step) {
    if (step <= 0) return value;
    const double quotient = value / step;
    if (std::isnan(quotient)) throw std::domain_error("cannot convert float NaN to integer");
    if (std::isinf(quotient)) throw std::domain_error("cannot convert float infinity to integer");
    return std::trunc(quotient) * step;
}

double _quantize_to_step(double value, double step, Rounding rounding) {
    // A value whose rounding fails (unreadable text, beyond the working precision) is kept as it is.
    try {
        if (step <= 0) return value;
        if (!std::isfinite(value) || !std::isfinite(step)) return value;
        // The shortest texts make 0.1 exactly one tenth rather than the double's binary expansion.
        const Decimal s = decimal_from_text(shortest(step));
        const std::optional<double> out = whole_steps(divide(decimal_from_text(shortest(value)), s), s, rounding, 0);
        return out ? *out : value;
    } catch (const std::exception&) {
        return value;
    }
}

double json_amount(const json& object, const char* key) {
    if (!object.is_object()) throw std::runtime_error(std::string("cannot read ") + key + " of " + object.type_name());
    const auto it = object.find(key);
    if (it == object.end() || !json_truthy(*it)) return 0.0;
    return json_to_double(*it);
}

double _pct(const json& value) {
    // A percentage that cannot be read means no percentage.
    try {
        const auto read = percentage_number(value);
        if (!read) return 0.0;
        const double x = *read;
        const double ax = std::fabs(x);
        if (ax >= 1.0) return x / 100.0;
        if (ax >= 0.5 && ax < 1.0) return x / 100.0;
        return x;
    } catch (const std::exception&) {
        return 0.0;
    }
}

namespace {

const json& filter_of(const json& filters, const char* type) {
    static const json empty = json::object();
    if (!filters.is_object()) throw std::runtime_error("symbol filters are not an object");
    const auto it = filters.find(type);
    return it == filters.end() ? empty : *it;
}

double rule_number(const json& filter, const char* key) {
    return json_truthy(filter) ? json_amount(filter, key) : 0.0;
}

} // namespace

QuantityRule quantity_rule(const json& filters) {
    const json& lot = json_truthy(filter_of(filters, "LOT_SIZE")) ? filter_of(filters, "LOT_SIZE")
                                                                  : filter_of(filters, "MARKET_LOT_SIZE");
    const json& notional = json_truthy(filter_of(filters, "NOTIONAL")) ? filter_of(filters, "NOTIONAL")
                                                                       : filter_of(filters, "MIN_NOTIONAL");
    return {rule_number(lot, "stepSize"), rule_number(lot, "minQty"), rule_number(notional, "minNotional")};
}

double price_tick(const json& filters) {
    return rule_number(filter_of(filters, "PRICE_FILTER"), "tickSize");
}

ProtectivePrices protective_prices(bool is_long, double base_price, double sl, double tp, double tick) {
    // Rounded against the position: a price that already sits on the tick stays exactly there.
    const Rounding rounding = is_long ? ROUND_DOWN : ROUND_UP;
    ProtectivePrices out;
    if (sl > 0) out.sl = _quantize_to_step(is_long ? base_price * (1 - sl) : base_price * (1 + sl), tick, rounding);
    if (tp > 0) out.tp = _quantize_to_step(is_long ? base_price * (1 + tp) : base_price * (1 - tp), tick, rounding);
    return out;
}

double commission_in(const json& order_answer, const std::string& asset) {
    if (!order_answer.is_object()) return 0.0;
    const auto fills = order_answer.find("fills");
    if (fills == order_answer.end() || !fills->is_array()) return 0.0;
    double total = 0.0;
    for (const json& fill : *fills) {
        if (!fill.is_object()) continue;
        const auto fee_asset = fill.find("commissionAsset");
        if (fee_asset == fill.end() || !fee_asset->is_string() ||
            to_upper_ascii(fee_asset->get<std::string>()) != asset)
            continue;
        const auto fee = fill.find("commission");
        if (fee == fill.end()) continue;
        const std::optional<double> amount =
            fee->is_string() ? parse_double(fee->get<std::string>())
                             : (fee->is_number() ? std::optional<double>(fee->get<double>()) : std::nullopt);
        if (amount && std::isfinite(*amount) && *amount > 0) total += *amount;
    }
    return total;
}

double protective_quantity(bool is_long, double qty, double base_commission, std::optional<double> free_base,
                           double step) {
    if (!is_long) return short_cover_quantity(qty, step);
    qty -= base_commission;
    if (free_base) qty = std::min(qty, *free_base);
    return step > 0 ? _floor_to_step(qty, step) : qty;
}

namespace {

// Base to buy so that what arrives after the standard fee, taken in base, clears `base_debt`, rounded up to
// the step and `extra` steps more. Decimal arithmetic: a quotient that lies on the step stays there.
double bought_back(double base_debt, double step, long extra) {
    if (!(base_debt > 0)) return 0.0;
    const double gross = base_debt / (1.0 - kStandardFee);
    if (!(step > 0) || !std::isfinite(gross) || !std::isfinite(step)) return gross;
    try {
        const Decimal s = decimal_from_text(shortest(step));
        const Decimal kept = decimal_from_text(shortest(1.0 - kStandardFee));
        const std::optional<double> out =
            whole_steps(divide(decimal_from_text(shortest(base_debt)), multiply(kept, s)), s, ROUND_UP, extra);
        if (out) return *out;
    } catch (const std::exception&) {
        // Falls through to the double precision below.
    }
    return _quantize_to_step(gross, step, ROUND_UP) + static_cast<double>(extra) * step;
}

} // namespace

double short_close_quantity(double base_debt, double step) {
    return bought_back(base_debt, step, 0);
}

double short_cover_quantity(double base_debt, double step) {
    // Up, never down: a buy-back one step short leaves that step as debt; the extra step covers interest.
    return bought_back(base_debt, step, 1);
}

double min_order_quantity(const QuantityRule& rule, double price) {
    double qty = rule.min_qty;
    if (rule.min_notional > 0 && price > 0) qty = std::max(qty, rule.min_notional / price);
    if (!(qty > 0)) return 0.0;
    return rule.step > 0 ? _quantize_to_step(qty, rule.step, ROUND_UP) : qty;
}

std::optional<std::string> size_refusal(double qty, double price, const QuantityRule& rule) {
    if (!(qty > 0)) return "qty " + fixed(qty, 8);
    if (rule.min_qty > 0 && qty < rule.min_qty) return "qty " + fixed(qty, 8) + " < minQty " + fixed(rule.min_qty, 8);
    // Compared on the 8 decimals the exchange sees.
    const double value = qty * price;
    if (rule.min_notional > 0 && more_on_the_wire(rule.min_notional, value))
        return "valore " + fixed(value, 8) + " < minNotional " + fixed(rule.min_notional, 8);
    return std::nullopt;
}

std::string position_key(const std::string& symbol, bool is_isolated, const std::string& api_key, std::uint64_t pauses,
                         const std::string& pos) {
    return symbol + (is_isolated ? " isolated " : " cross ") + api_key + " " + std::to_string(pauses) + " " + pos;
}

std::string order_text(const json& order, const char* key) {
    const auto it = order.find(key);
    if (it == order.end()) return "";
    return to_upper_ascii(it->is_string() ? it->get<std::string>() : it->dump());
}

ProtectiveKind protective_kind(const json& order) {
    const std::string type = order_text(order, "type");
    if (type.starts_with("STOP_LOSS")) return ProtectiveKind::stop_loss;
    if (type == "LIMIT" || type == "LIMIT_MAKER" || type.starts_with("TAKE_PROFIT")) return ProtectiveKind::take_profit;
    return ProtectiveKind::other;
}

ProtectionOnBook protection_on_book(const json& orders, const std::string& closing_side) {
    ProtectionOnBook out;
    if (!orders.is_array()) return out;
    for (const json& order : orders) {
        if (!order.is_object() || order_text(order, "side") != closing_side) continue;
        out.closing = true;
        const ProtectiveKind kind = protective_kind(order);
        out.sl = out.sl || kind == ProtectiveKind::stop_loss;
        out.tp = out.tp || kind == ProtectiveKind::take_profit;
    }
    return out;
}

bool more_on_the_wire(double a, double b) {
    // Rounded in floating point: a whole number of 1e-8 units can exceed any integer type for the sizes of a coin
    // priced at a fraction of a cent, and a double holds it (beyond 2^53 units it is a whole number already).
    return std::round(a * 1e8) > std::round(b * 1e8);
}

bool SaidOnce::first(const std::string& position, const std::string& reason, Kind kind) {
    if (position != _position) {
        _position = position;
        _reasons.clear();
    }
    return _reasons.emplace(reason, kind).second;
}

void SaidOnce::forget_passing() {
    std::erase_if(_reasons, [](const auto& reason) { return reason.second == Kind::passing; });
}

void SaidOnce::clear() {
    _position.clear();
    _reasons.clear();
}

} // namespace pellomar
