/*
 * Turns the time carried by a signal, a JSON value of any type, into a UTC instant plus the offset
 * it was written with, and renders times and raw values back to text. Numbers and all-digit
 * strings go through the epoch reader, everything else through the ISO reader. Both end in the
 * same range check, so a parsed instant lies in years 1 to 9999 in UTC. Unreadable input gives an
 * empty optional, which the signal intake replaces with the current time. The functions share no
 * mutable state.
 */
#include "signal_time.hpp"

#include "common/number_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace pellomar {

namespace {

using std::chrono::microseconds;

// 0001-01-01T00:00:00Z and 10000-01-01T00:00:00Z: the instants a date-time with a four-digit year can hold.
constexpr std::int64_t kFirstMicros = -62'135'596'800LL * 1'000'000;
constexpr std::int64_t kEndMicros = 253'402'300'800LL * 1'000'000;

// Nesting beyond this is shown as an ellipsis: the payload comes from outside and is rendered on the
// engine thread, whose stack is small on some platforms.
constexpr int kMaxRenderDepth = 32;

// The limit counts nested containers: with limit 1, [1] passes and [[1]] is too deep. The
// recursion stops one level past the limit, so the check itself stays shallow on any input.
bool nested_deeper_than(const json& value, int limit) {
    if (!value.is_structured()) return false;
    if (limit == 0) return true;
    return std::any_of(value.begin(), value.end(), [&](const json& v) { return nested_deeper_than(v, limit - 1); });
}

bool in_range(std::int64_t micros) {
    return micros >= kFirstMicros && micros < kEndMicros;
}

// 1700000000000 is divided down to 1700000000 seconds, while 1e12 stays in seconds and is then
// refused as beyond year 9999. Negative values are never scaled. The offset is zero, as an epoch
// names no zone.
std::optional<SignalTime> from_epoch(double value) {
    // Above 1e12 the site sent milliseconds; 1e12 itself still counts as seconds.
    const double seconds = value > 1e12 ? value / 1000.0 : value;
    // NaN would slip through the bound below, since its comparisons are all false, and casting it
    // to an integer is undefined.
    if (!std::isfinite(seconds)) return std::nullopt;
    // A coarse bound first, so that the conversions below never leave the integer range.
    if (seconds < -62'135'596'801.0 || seconds > 253'402'300'801.0) return std::nullopt;
    // modf cuts toward zero and both parts keep the sign: -1.5 gives -1 and -0.5, which add up to
    // -1500000 microseconds.
    double whole = 0.0;
    const double fraction = std::modf(seconds, &whole);
    // Whole seconds stay exact; the fraction goes to the nearest microsecond, ties to even.
    const auto micros =
        static_cast<std::int64_t>(whole) * 1'000'000 + static_cast<std::int64_t>(std::nearbyint(fraction * 1e6));
    // The coarse bound is a second too wide at each end: 253402300800 passes it but equals the
    // exclusive end and is refused here.
    if (!in_range(micros)) return std::nullopt;
    return SignalTime{UtcTime(microseconds(micros)), microseconds(0)};
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads exactly `count` ASCII digits at `pos`.
std::optional<int> digits_at(std::string_view text, std::size_t pos, std::size_t count) {
    // The length test must come first, because substr throws when pos is past the end. Callers ask
    // for at most six digits, so the int cannot overflow.
    if (pos + count > text.size() || !all_digits(text.substr(pos, count))) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value = value * 10 + (text[pos + i] - '0');
    return value;
}

// Holds a time of day or the size of a zone offset. Fields the text leaves out stay zero.
struct ClockTime {
    int hour = 0;
    int minute = 0;
    int second = 0;
    int micros = 0;
};

// HH, HH:MM, HH:MM:SS, HH:MM:SS.fff or HH:MM:SS.ffffff, nothing else.
std::optional<ClockTime> parse_clock(std::string_view text, bool fraction_of_six_only) {
    ClockTime out;
    const auto hh = digits_at(text, 0, 2);
    if (!hh) return std::nullopt;
    out.hour = *hh;
    std::size_t pos = 2;
    const std::array<int*, 2> fields{&out.minute, &out.second};
    for (int* field : fields) {
        // The text may stop after the hour or the minutes, but not after a colon.
        if (pos == text.size()) break;
        if (text[pos] != ':') return std::nullopt;
        const auto v = digits_at(text, pos + 1, 2);
        if (!v) return std::nullopt;
        *field = *v;
        pos += 3;
    }
    if (pos < text.size()) {
        // A fraction only after the seconds.
        if (pos != 8 || text[pos] != '.') return std::nullopt;
        const std::size_t width = text.size() - pos - 1;
        if (width != 6 && (fraction_of_six_only || width != 3)) return std::nullopt;
        const auto f = digits_at(text, pos + 1, width);
        if (!f) return std::nullopt;
        // Three digits are milliseconds: .250 becomes 250000 microseconds.
        out.micros = width == 3 ? *f * 1000 : *f;
    }
    // This also keeps zone offsets below 24 hours, and refuses a leap second written as 60.
    if (out.hour > 23 || out.minute > 59 || out.second > 59) return std::nullopt;
    return out;
}

// Length in bytes of the UTF-8 character that starts with `lead`.
std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    return 4;
}

// A date alone means midnight, and a time without an offset is taken as UTC.
std::optional<SignalTime> parse_iso(std::string_view text) {
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    const auto year = digits_at(text, 0, 4);
    const auto month = digits_at(text, 5, 2);
    const auto day = digits_at(text, 8, 2);
    if (!year || !month || !day) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // ok() refuses dates such as 30 February, but accepts year 0, hence the separate test.
    if (*year < 1 || !date.ok()) return std::nullopt;

    ClockTime clock;
    microseconds offset{0};
    if (text.size() > 10) {
        // Any one character separates date and time.
        const std::size_t time_start = 10 + utf8_length(static_cast<unsigned char>(text[10]));
        // A multi-byte separator cut short would put the start past the end, where substr throws.
        if (time_start > text.size()) return std::nullopt;
        std::string_view rest = text.substr(time_start);
        // A clock holds no sign, so the first one starts the zone. Without one, npos makes the
        // clock take the whole rest.
        const std::size_t sign_pos = rest.find_first_of("+-");
        const auto parsed_clock = parse_clock(rest.substr(0, sign_pos), false);
        if (!parsed_clock) return std::nullopt;
        clock = *parsed_clock;
        if (sign_pos != std::string_view::npos) {
            const std::string_view zone = rest.substr(sign_pos + 1);
            // +HH:MM, optionally with :SS and a six-digit fraction; a bare +HH is no offset.
            if (zone.size() < 5) return std::nullopt;
            const auto parsed_zone = parse_clock(zone, true);
            if (!parsed_zone) return std::nullopt;
            const std::int64_t magnitude =
                ((parsed_zone->hour * 60LL + parsed_zone->minute) * 60 + parsed_zone->second) * 1'000'000 +
                parsed_zone->micros;
            offset = microseconds(rest[sign_pos] == '-' ? -magnitude : magnitude);
        }
    }
    const std::int64_t local = std::chrono::sys_days(date).time_since_epoch().count() * 86'400'000'000LL +
                               ((clock.hour * 60LL + clock.minute) * 60 + clock.second) * 1'000'000 + clock.micros;
    // 10:00 at +02:00 is 08:00 UTC. The shift can leave the range, as with 0001-01-01T00:00+01:00,
    // so the check follows it.
    const std::int64_t micros = local - offset.count();
    if (!in_range(micros)) return std::nullopt;
    return SignalTime{UtcTime(microseconds(micros)), offset};
}

void append_two(std::string& out, std::int64_t value) {
    out += fmt::format("{:02}", value);
}

void append_fraction(std::string& out, std::int64_t micros) {
    out += fmt::format(".{:06}", micros);
}

} // namespace

// Strings come back without quotes, so the number 5 and the string "5" give the same text in the
// duplicate check. Depth is tested before dump, which recurses per level, and the replace handler
// keeps invalid UTF-8 from throwing.
std::string signal_text(const json& value) {
    switch (value.type()) {
    case json::value_t::string:
        return value.get<std::string>();
    case json::value_t::number_integer:
        return std::to_string(value.get<std::int64_t>());
    case json::value_t::number_unsigned:
        return std::to_string(value.get<std::uint64_t>());
    case json::value_t::number_float:
        return shortest(value.get<double>());
    case json::value_t::array:
    case json::value_t::object:
        if (nested_deeper_than(value, kMaxRenderDepth)) return value.is_array() ? "[...]" : "{...}";
        return value.dump(-1, ' ', false, json::error_handler_t::replace);
    default:
        return value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

// Swaps a too deep value for its short text before a copy could recurse through it. That text
// renders as itself, so later comparisons through signal_text still match.
json kept_signal_value(const json& value) {
    if (nested_deeper_than(value, kMaxRenderDepth)) return signal_text(value);
    return value;
}

std::optional<SignalTime> parse_signal_time(const json& raw) {
    if (raw.is_number()) return from_epoch(raw.get<double>());
    std::string text = trim(signal_text(raw));
    // Digits alone are always an epoch, so "20240305" is read as seconds, not as a date.
    if (all_digits(text)) {
        const auto value = parse_double(text);
        if (!value) return std::nullopt;
        return from_epoch(*value);
    }
    std::string expanded;
    // Each capital Z is expanded, wherever it stands. "2024-03-05Z" becomes "2024-03-05+00:00",
    // where the plus acts as the separator and 00:00 as the clock, giving midnight UTC.
    for (const char c : text) {
        if (c == 'Z')
            expanded += "+00:00";
        else
            expanded += c;
    }
    return parse_iso(expanded);
}

// Adds the offset back, so the text shows the wall clock the signal was written in.
std::string iso_text(const SignalTime& time) {
    using namespace std::chrono;
    const auto local = time.instant + time.offset;
    // floor, not truncation, keeps the time of day non-negative before 1970: one microsecond
    // before the epoch is 23:59:59.999999 of the previous day.
    const auto days = floor<std::chrono::days>(local);
    const year_month_day date{days};
    const std::int64_t of_day = (local - days).count();
    std::string out = fmt::format("{:04}-{:02}-{:02}T", static_cast<int>(date.year()),
                                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    const std::int64_t seconds = of_day / 1'000'000;
    append_two(out, seconds / 3600);
    out += ':';
    append_two(out, seconds / 60 % 60);
    out += ':';
    append_two(out, seconds % 60);
    if (const std::int64_t micros = of_day % 1'000'000; micros != 0) append_fraction(out, micros);

    const std::int64_t offset = time.offset.count();
    const std::int64_t magnitude = offset < 0 ? -offset : offset;
    out += offset < 0 ? '-' : '+';
    const std::int64_t offset_seconds = magnitude / 1'000'000;
    append_two(out, offset_seconds / 3600);
    out += ':';
    append_two(out, offset_seconds / 60 % 60);
    // Offset seconds appear only when they or the fraction are non-zero, so the usual form is
    // +02:00.
    if (offset_seconds % 60 != 0 || magnitude % 1'000'000 != 0) {
        out += ':';
        append_two(out, offset_seconds % 60);
        if (magnitude % 1'000'000 != 0) append_fraction(out, magnitude % 1'000'000);
    }
    return out;
}

} // namespace pellomar
