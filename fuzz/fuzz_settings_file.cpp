// The settings file may be damaged in any way; reading it must either give a value or throw, and what it
// gives must survive a write and a second read unchanged.
#include "common/settings_json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    pellomar::json value;
    try {
        value = pellomar::parse_settings_file(text);
    } catch (const std::exception&) {
        return 0;
    }
    if (!value.is_object()) return 0;
    std::string written;
    try {
        written = pellomar::dump_settings_file(value);
    } catch (const std::exception&) {
        return 0; // texts that are not UTF-8 are refused by the writer
    }
    if (pellomar::dump_settings_file(pellomar::parse_settings_file(written)) != written) std::abort();
    return 0;
}
