/*
 * Turns numbers into text and text or JSON values into numbers, next to some small string helpers.
 * The text parsers share one path: trim_view narrows the view, the sign is settled, and
 * std::from_chars must then consume all that is left. The JSON converters branch on the value's
 * kind and hand texts to those parsers. Bad input gives an empty optional, except in
 * json_to_double, which throws.
 */
#include "number_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace pellomar {

std::string fixed(double value, int decimals) {
    return fmt::format("{:.{}f}", value, decimals);
}

std::string shortest(double value) {
    // Non-finite values leave early, since "inf" holds neither a point nor an 'e' and would gain
    // ".0" below.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

namespace {

// A fixed set of characters, so the result does not depend on the C locale as std::isspace does.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Returns a view into the caller's characters, which must outlive it; a text of nothing but white
// space becomes empty.
std::string_view trim_view(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

bool iequals(std::string_view a, std::string_view b) {
    // The size test comes first because std::equal takes no end for b. The casts matter because
    // std::tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

std::optional<double> parse_double(std::string_view text) {
    text = trim_view(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (iequals(text, "inf") || iequals(text, "infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
    if (iequals(text, "nan")) return std::nan("");
    // from_chars would also accept "inf" spellings and hex only on request; restrict to plain decimals.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        }))
        return std::nullopt;
    // One sign is already gone, and from_chars would accept a further '-', so "--5" must be
    // stopped here.
    if (text.front() == '+' || text.front() == '-') return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A partial match is a failure: "1.2.3" stops at the second point and "1e+" stops at the 'e'.
    if (end != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity and underflow as zero, as strtod does.
        const bool tiny = text.find_first_of("eE") != std::string_view::npos &&
                          text.substr(text.find_first_of("eE") + 1).starts_with('-');
        value = tiny ? 0.0 : HUGE_VAL;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<long long> parse_integer(std::string_view text) {
    text = trim_view(text);
    // One sign at most: from_chars reads a '-' but no '+', so "+-5" is refused here.
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow gives no value here, whereas parse_double turns it into infinity.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<long long> json_to_integer(const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Must precede the is_number_integer test, which is also true for unsigned values and would
    // let one above the long long maximum wrap.
    if (value.is_number_unsigned()) {
        const auto u = value.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
        return static_cast<long long>(u);
    }
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        // 2^63 is exactly representable; anything at or past it does not fit.
        if (!std::isfinite(d) || std::fabs(d) >= 9223372036854775808.0) return std::nullopt;
        return static_cast<long long>(d);
    }
    // A text has to be whole: the number 12.5 gives 12, but the text "12.5" gives no value.
    if (value.is_string()) return parse_integer(value.get_ref<const std::string&>());
    return std::nullopt;
}

double json_to_double(const json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // The texts "nan" and "inf" count as parsed, so callers can receive a value that is not
        // finite.
        if (auto parsed = parse_double(text)) return *parsed;
        throw std::runtime_error(clip_text("could not convert string to float: '" + text + "'"));
    }
    throw std::runtime_error(std::string("not a number: ") + value.type_name());
}

std::string trim(std::string_view text) {
    return std::string(trim_view(text));
}

std::string to_upper_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string clip_text(std::string_view text, std::size_t max_bytes) {
    // The suffix is not counted in max_bytes, so a clipped result can be longer than the limit.
    // With a limit of 4, "ab€cd" (7 bytes) steps back from byte 4 to the lead byte at 2 and gives
    // "ab …[5 more bytes]".
    if (text.size() <= max_bytes) return std::string(text);
    std::size_t cut = max_bytes;
    // Step back over continuation bytes (10xxxxxx) so that no character is split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(text.substr(0, cut)) + " …[" + std::to_string(text.size() - cut) + " more bytes]";
}

} // namespace pellomar
