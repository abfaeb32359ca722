#pragma once

#include "common/json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace pellomar {

enum class Rounding { ROUND_DOWN, ROUND_UP };
inline constexpr Rounding ROUND_DOWN = Rounding::ROUND_DOWN;
inline constexpr Rounding ROUND_UP = Rounding::ROUND_UP;

// Pair symbol to (base, quote) by the first known quote suffix, else the last four characters.
std::pair<std::string, std::string> _parse_symbol_parts(const std::string& symbol);

// Quantity truncated to the exchange's step in double precision, with no tolerance.
double _floor_to_step(double value, double step);

// Price rounded to the tick in decimal arithmetic with an explicit direction; never throws.
double _quantize_to_step(double value, double step, Rounding rounding);

// Percentage setting (number or text, "%" allowed) to a fraction; never throws, 0.0 on failure.
double _pct(const json& value);
inline double _pct(double value) {
    return _pct(json(value));
}

// An amount field of an exchange answer: unset (see json_truthy) is 0; decimal texts and numbers are read;
// anything else throws.
double json_amount(const json& object, const char* key);

// The trading rules of one symbol the engine follows, read from its filters (keyed by filterType). A
// missing or empty filter or field counts as 0 (no rule); a field that is not a number throws.
// Quantity step and minimum: LOT_SIZE, else MARKET_LOT_SIZE. Smallest order value in quote: NOTIONAL, else
// the older MIN_NOTIONAL.
struct QuantityRule {
    double step = 0.0;
    double min_qty = 0.0;
    double min_notional = 0.0;
};
QuantityRule quantity_rule(const json& filters);
// Price tick: PRICE_FILTER.
double price_tick(const json& filters);

// Stop-loss and take-profit prices of a position entered at `base_price`, each 0 when its fraction is not
// above 0. A long's lie below (stop-loss) and above (take-profit) the base, rounded down to the tick; a
// short's the other way round, rounded up.
struct ProtectivePrices {
    double sl = 0.0;
    double tp = 0.0;
};
ProtectivePrices protective_prices(bool is_long, double base_price, double sl, double tp, double tick);

// Commission an order answer's `fills` report in `asset`; fills that cannot be read count for nothing.
double commission_in(const json& order_answer, const std::string& asset);

// Share of what an order receives that the exchange keeps, at its standard rate.
inline constexpr double kStandardFee = 0.001;

// Quantity of the orders that protect a position. A long can sell no more than it received: `qty`, the
// bought quantity, less the commission taken from it in the base asset, and never more than the base the
// account holds (`free_base`, when it was read), floored to the step. A short's buy-back must clear its
// loan: `qty` is the base owed, see short_cover_quantity.
double protective_quantity(bool is_long, double qty, double base_commission, std::optional<double> free_base,
                           double step);

// Base to buy back to close a short: what arrives after the standard fee, taken in base, clears `base_debt`
// (the debt divided by 1 − fee), rounded up to the step in decimal arithmetic. What is bought beyond the debt
// stays in the account.
double short_close_quantity(double base_debt, double step);

// The same for an order that rests while interest accrues (a protective order): one step more.
double short_cover_quantity(double base_debt, double step);

// Smallest quantity the exchange accepts at `price`: at least minQty and worth at least the minimum
// notional, on the step (0 when the filters set no minimum).
double min_order_quantity(const QuantityRule& rule, double price);

// Why the exchange would refuse an order of `qty` at `price` for its size (zero, below minQty, worth less
// than the minimum notional); none when the size passes.
std::optional<std::string> size_refusal(double qty, double price, const QuantityRule& rule);

// What a position is remembered by: the pair, the margin account (mode and API key), the armed stretch (how often
// trading had been stopped: the user may trade by hand meanwhile) and the direction.
std::string position_key(const std::string& symbol, bool is_isolated, const std::string& api_key, std::uint64_t pauses,
                         const std::string& pos);

// A field of an order as upper-case text ("" when missing); a number is written in digits.
std::string order_text(const json& order, const char* key);

// What a resting order does for a position: a stop-loss (STOP_LOSS*), a take-profit (LIMIT, LIMIT_MAKER, the
// limit leg of an OCO, or TAKE_PROFIT*), or neither.
enum class ProtectiveKind { stop_loss, take_profit, other };
ProtectiveKind protective_kind(const json& order);

// The protective orders a listing shows on the side that closes a position.
struct ProtectionOnBook {
    bool sl = false;
    bool tp = false;
    bool closing = false; // any order on that side at all
};
ProtectionOnBook protection_on_book(const json& orders, const std::string& closing_side);

// True when `a` is more than `b` on the 8 decimals the exchange's amounts carry.
bool more_on_the_wire(double a, double b);

// Reasons already given for one position (see position_key), so that a refusal repeated at every check is
// said once however many reasons take turns. A new position starts with nothing said.
class SaidOnce {
public:
    // A lasting reason stays said for the position whatever is accepted meanwhile (an order that cannot be
    // cancelled, a position too small to protect); a passing one is news again once an order goes through.
    enum class Kind { passing, lasting };
    // True, and remembered, the first time `reason` comes for `position`.
    bool first(const std::string& position, const std::string& reason, Kind kind = Kind::passing);
    // Makes every passing reason news again.
    void forget_passing();
    void clear();

private:
    std::string _position;
    std::map<std::string, Kind> _reasons;
};

} // namespace pellomar
