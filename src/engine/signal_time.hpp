#pragma once

#include "common/clock.hpp"
#include "common/json.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace pellomar {

// A signal's time: the instant, and the UTC offset it was written with (zero for epoch values and for
// texts without an offset). The offset only matters for display; comparisons use the instant.
struct SignalTime {
    UtcTime instant;
    std::chrono::microseconds offset{0};
};

// The text a payload value stands for in log lines, in the status record and in the duplicate check: a
// text is itself; an integer its decimal digits; a fractional number its shortest round-trip form, a
// whole one keeping ".0"; true, false and null as those words; lists and objects as compact JSON.
std::string signal_text(const json& value);

// A copy of a payload value to keep. A value nested too deeply to copy safely on a small thread stack is
// kept as its text form, which is all that is ever read from it.
json kept_signal_value(const json& value);

// Reads a signal's raw time: a number (or a text of digits) is epoch seconds, or epoch milliseconds when
// above 1e12; any other text must be an ISO 8601 date-time of the narrow form the signal site writes.
// Gives no value for anything else, and for instants outside the years 1 to 9999.
std::optional<SignalTime> parse_signal_time(const json& raw);

// Date, "T", HH:MM:SS, ".ffffff" when the fraction is not zero, and the offset as +HH:MM (seconds and a
// fraction are added only for offsets that carry them).
std::string iso_text(const SignalTime& time);

} // namespace pellomar
