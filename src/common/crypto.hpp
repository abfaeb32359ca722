#pragma once

#include <string>

namespace pellomar {

// HMAC-SHA256 of `data` keyed with `key`, as 64 lower-case hexadecimal digits.
std::string hmac_sha256_hex(const std::string& key, const std::string& data);

} // namespace pellomar
