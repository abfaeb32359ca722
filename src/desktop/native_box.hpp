#pragma once

#include <string>

namespace pellomar {

// The platform's own error box (Windows: MessageBoxW with the error icon and one OK button, no owner
// window), shown and waited for. Elsewhere there is no such box and nothing happens. Never throws.
void show_native_error_box(const std::string& caption, const std::string& text) noexcept;

} // namespace pellomar
