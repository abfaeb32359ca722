/*
 * Computes a keyed SHA-256 digest through OpenSSL and spells it as lower-case hex, throwing if the
 * library reports failure.
 */
#include "crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <stdexcept>
#include <string_view>

namespace pellomar {

std::string hmac_sha256_hex(const std::string& key, const std::string& data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(), &length))
        throw std::runtime_error("HMAC-SHA256 failed");
    static constexpr std::string_view hex = "0123456789abcdef";
    std::string out;
    out.reserve(std::size_t{length} * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so byte 0xAF becomes "af" and the 32 digest bytes give 64 digits in
        // order.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

} // namespace pellomar
