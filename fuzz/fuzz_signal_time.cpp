// Signal times come from the signal site as any JSON value; the parser gives a time or none, and a time it
// gives prints in the ISO form without failing.
#include "engine/signal_time.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto parsed = pellomar::parse_signal_time(pellomar::json(text))) (void)pellomar::iso_text(*parsed);
    const auto value = pellomar::json::parse(text, nullptr, false);
    if (!value.is_discarded()) {
        if (auto parsed = pellomar::parse_signal_time(value)) (void)pellomar::iso_text(*parsed);
        (void)pellomar::signal_text(value);
    }
    return 0;
}
