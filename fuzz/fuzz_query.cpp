// The query encoder sees pair symbols and values from outside; the encoded text must decode back to the
// input and contain only the characters a form-encoded query may carry.
#include "exchange/binance_margin.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
bool allowed(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '~' || c == '+' || c == '%' || c == '=' || c == '&';
}

std::string decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+')
            out += ' ';
        else if (text[i] == '%') {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else
            out += text[i];
    }
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    const std::string query = pellomar::encode_query({{"symbol", value}, {"limit", static_cast<long long>(size)}});
    for (char c : query)
        if (!allowed(c)) std::abort();
    const std::string prefix = "symbol=";
    const std::size_t amp = query.find('&');
    if (query.rfind(prefix, 0) != 0 || amp == std::string::npos) std::abort();
    if (decode(query.substr(prefix.size(), amp - prefix.size())) != value) std::abort();
    return 0;
}
