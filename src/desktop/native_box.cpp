/*
 * Shows an error text in the operating system's own message box, without going through Qt. On
 * Windows both texts are widened from UTF-8 to UTF-16 for MessageBoxW; elsewhere the function has
 * an empty body.
 */
#include "desktop/native_box.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace pellomar {

#ifdef _WIN32

namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    // This call just measures. Because the length is passed explicitly, the count includes no
    // terminator and fits the string exactly.
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

} // namespace

void show_native_error_box(const std::string& caption, const std::string& text) noexcept {
    try {
        MessageBoxW(nullptr, widen(text).c_str(), widen(caption).c_str(), MB_OK | MB_ICONERROR);
    } catch (...) {
        // A last-resort report must not fail in turn.
    }
}

#else

void show_native_error_box(const std::string&, const std::string&) noexcept {}

#endif

} // namespace pellomar
