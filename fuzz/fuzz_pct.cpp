// Percentage settings arrive as whatever the user typed; _pct must never throw or crash.
#include "engine/helpers.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)pellomar::_pct(pellomar::json(text));
    if (size == sizeof(double)) {
        double value = 0;
        std::memcpy(&value, data, sizeof value);
        (void)pellomar::_pct(value);
    }
    return 0;
}
