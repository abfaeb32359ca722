#pragma once

#include "common/json.hpp"

#include <string>
#include <string_view>

namespace pellomar {

// The settings file's own text form. The file keeps doubles that are not finite as the bare words NaN,
// Infinity and -Infinity (a stop-loss left as NaN must load back as NaN), which JSON proper and
// nlohmann's reader and writer refuse; so the file is read and written here, by rules of its own.

// Indent 2, ASCII only (\u escapes, surrogate pairs beyond U+FFFF), shortest doubles with a point or an
// exponent, NaN / Infinity / -Infinity bare. Throws for a text that is not valid UTF-8.
std::string dump_settings_file(const json& value);

// Reads any JSON text, the bare words NaN, Infinity and -Infinity included; throws on bad input (not
// UTF-8, not JSON, nested too deeply).
json parse_settings_file(const std::string& text);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing beyond U+10FFFF).
bool is_valid_utf8(std::string_view text);

} // namespace pellomar
