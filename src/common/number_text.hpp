#pragma once

#include "json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pellomar {

// Fixed-point text with exactly `decimals` digits after the point, correctly rounded from the double's
// exact binary value (an exact tie goes to the even digit). 0.001 with 8 decimals gives "0.00100000".
std::string fixed(double value, int decimals);

// The shortest decimal text that reads back as the same double; a whole number keeps ".0" (9.0 -> "9.0"),
// very large and very small magnitudes use an exponent (1e+16, 1e-05); "inf", "-inf" and "nan" otherwise.
std::string shortest(double value);

// Reads a decimal floating-point text the way a user or a server writes it: surrounding white space is
// ignored, an optional sign, digits with an optional point, an optional exponent, or inf / infinity / nan.
// Anything else (hex, commas, trailing letters, an empty text) gives no value.
std::optional<double> parse_double(std::string_view text);

// Reads a whole decimal number with an optional sign, surrounding white space ignored.
std::optional<long long> parse_integer(std::string_view text);

// A JSON value as a whole number: integers as they are, other numbers cut toward zero, booleans as 1 and 0,
// texts through parse_integer. No value for what does not fit a long long, null, arrays and objects.
std::optional<long long> json_to_integer(const json& value);

// A JSON value as a double: numbers as they are, booleans as 1 and 0, texts through parse_double.
// Throws std::runtime_error for a text that is not a number, null, arrays and objects.
double json_to_double(const json& value);

// Text with surrounding white space (blank, tab, line breaks, vertical tab, form feed) removed.
std::string trim(std::string_view text);
std::string to_upper_ascii(std::string_view text);
std::string to_lower_ascii(std::string_view text);

// How much of a peer's answer one log line or error message carries.
inline constexpr std::size_t ANSWER_TEXT_LIMIT = 4096;

// `text` when it has at most `max_bytes` bytes; otherwise its first bytes up to `max_bytes`, cut before a
// character rather than inside one, followed by " …[N more bytes]".
std::string clip_text(std::string_view text, std::size_t max_bytes = ANSWER_TEXT_LIMIT);

} // namespace pellomar
