#pragma once

namespace pellomar {

// The exchange's REST base address and the signal site's base address, fixed when the program is
// configured (CMake cache variables PELLOMAR_EXCHANGE_BASE_URL and PELLOMAR_SITE_BASE_URL).
inline constexpr const char* BASE_URL = PELLOMAR_EXCHANGE_BASE_URL;
inline constexpr const char* SITE_BASE_URL = PELLOMAR_SITE_BASE_URL;

} // namespace pellomar
