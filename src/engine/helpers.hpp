#pragma once

#include "common/json.hpp"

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

} // namespace pellomar
