#include "http.hpp"

#include "number_text.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

namespace pellomar {

namespace {

void ensure_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The trusted certificate store, parsed once per process and shared by every request's TLS context.
// Loading the system's bundle costs tens of milliseconds of CPU with OpenSSL 3; a request that reuses the
// parsed store still opens its own connection and verifies its peer against the same authorities.
struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

std::atomic<bool> reuse_trust_store{true};

// Where libcurl itself would look for the system's authorities (set when libcurl was built).
struct SystemAuthorities {
    std::string file;
    std::string dir;
};

const SystemAuthorities& system_authorities() {
    static const SystemAuthorities found = [] {
        SystemAuthorities out;
        CURL* probe = curl_easy_init();
        if (probe == nullptr) return out;
        char* text = nullptr;
        if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &text) == CURLE_OK && text != nullptr) out.file = text;
        text = nullptr;
        if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &text) == CURLE_OK && text != nullptr) out.dir = text;
        curl_easy_cleanup(probe);
        return out;
    }();
    return found;
}

// Only an OpenSSL-backed libcurl hands its TLS context to the callback; another back-end keeps loading the
// store per request.
bool curl_uses_openssl() {
    static const bool openssl = [] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        return info != nullptr && info->ssl_version != nullptr &&
               std::string(info->ssl_version).rfind("OpenSSL", 0) == 0;
    }();
    return openssl;
}

// The system's authorities plus `extra_file` (empty: none), built on first use and kept for the process.
X509_STORE* shared_store(const std::string& extra_file) {
    static std::mutex lock;
    static std::map<std::string, StorePtr> stores;
    std::lock_guard guard(lock);
    if (const auto it = stores.find(extra_file); it != stores.end()) return it->second.get();

    StorePtr store(X509_STORE_new());
    if (!store) throw HttpError("cannot create the certificate store");
    const SystemAuthorities& system = system_authorities();
    if (!system.file.empty() && X509_STORE_load_file(store.get(), system.file.c_str()) != 1)
        throw HttpError("cannot load the certificate authorities from " + system.file);
    // A directory of hashed certificates is read lazily, one file per issuer looked up.
    if (!system.dir.empty() && X509_STORE_load_path(store.get(), system.dir.c_str()) != 1)
        throw HttpError("cannot use the certificate authority folder " + system.dir);
    if (!extra_file.empty() && X509_STORE_load_file(store.get(), extra_file.c_str()) != 1)
        throw HttpError("cannot load the certificate authority file " + extra_file);
    return stores.emplace(extra_file, std::move(store)).first->second.get();
}

// libcurl's TLS context callback: installs the shared store in place of the empty one libcurl made.
CURLcode install_store(CURL*, void* ssl_ctx, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

// Owns one easy handle and its header list; movable, not copyable.
class CurlHolder {
public:
    CurlHolder() : _handle(curl_easy_init(), &curl_easy_cleanup) {
        if (!_handle) throw HttpError("curl_easy_init failed");
    }
    CurlHolder(const CurlHolder&) = delete;
    CurlHolder& operator=(const CurlHolder&) = delete;
    CurlHolder(CurlHolder&&) noexcept = default;
    CurlHolder& operator=(CurlHolder&&) noexcept = default;

    CURL* get() const { return _handle.get(); }

    void add_header(const std::string& line) {
        curl_slist* grown = curl_slist_append(_headers.get(), line.c_str());
        if (!grown) throw HttpError("out of memory building headers");
        // curl_slist_append grew the old list in place: the owner takes the (same or new) head without
        // freeing the old one.
        (void)_headers.release();
        _headers.reset(grown);
    }
    curl_slist* headers() const { return _headers.get(); }

private:
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> _handle;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> _headers{nullptr, &curl_slist_free_all};
};

struct BodySink {
    std::string* body;
    std::size_t limit; // 0: none
    bool too_large = false;
};

size_t append_body(char* data, size_t size, size_t count, void* target) {
    auto* sink = static_cast<BodySink*>(target);
    const std::size_t n = size * count;
    if (sink->limit > 0 && n > sink->limit - sink->body->size()) {
        // A short count makes libcurl abort the transfer.
        sink->too_large = true;
        return 0;
    }
    sink->body->append(data, n);
    return n;
}

// True for an address that names plain http; the scheme is read without regard to case, as libcurl does.
bool starts_plain(const std::string& url) {
    return to_lower_ascii(std::string_view(url).substr(0, 7)) == "http://";
}

// Every CURLcode becomes an exception here, with the library's detailed text when it left one.
void check(CURLcode code, const char* error_buffer) {
    if (code == CURLE_OK) return;
    std::string message = curl_easy_strerror(code);
    if (error_buffer && *error_buffer) message += ": " + std::string(error_buffer);
    throw HttpError(message);
}

} // namespace

HttpResponse http_send(const HttpRequest& request) {
    ensure_global_init();
    CurlHolder curl;
    CURL* h = curl.get();
    std::array<char, CURL_ERROR_SIZE> error_text{};
    char* const error_buffer = error_text.data();
    HttpResponse response;

    const auto timeout_ms = static_cast<long>(std::lround(request.timeout_s * 1000.0));
    check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer), nullptr);
    check(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()), error_buffer);
    check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L), error_buffer);
    check(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms), error_buffer);
    check(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms), error_buffer);
    check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"), error_buffer);
    // A request that starts encrypted stays encrypted: a redirect from https to http would hand the answer
    // over unauthenticated, so only a plain start may be sent on to either.
    check(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, starts_plain(request.url) ? "http,https" : "https"),
          error_buffer);
    // Certificates and host names are always checked; a test may only add its own authority.
    check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L), error_buffer);
    check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L), error_buffer);
    if (reuse_trust_store && curl_uses_openssl() && request.url.rfind("http://", 0) != 0) {
        // libcurl loads nothing itself; the callback puts the already parsed store in place.
        X509_STORE* store = shared_store(request.ca_file);
        check(curl_easy_setopt(h, CURLOPT_CAINFO, nullptr), error_buffer);
        check(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr), error_buffer);
        check(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &install_store), error_buffer);
        check(curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, store), error_buffer);
    } else if (!request.ca_file.empty()) {
        check(curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str()), error_buffer);
    }
    if (request.follow_redirects) {
        check(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L), error_buffer);
        check(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L), error_buffer);
    }

    if (request.method == "POST") {
        // A POST without a body still announces its empty body, as browsers and HTTP libraries do.
        check(curl_easy_setopt(h, CURLOPT_POST, 1L), error_buffer);
        check(curl_easy_setopt(h, CURLOPT_POSTFIELDS, ""), error_buffer);
        check(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L), error_buffer);
        curl.add_header("Content-Type:");
    } else if (request.method != "GET") {
        check(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()), error_buffer);
    }
    for (const auto& [name, value] : request.headers)
        curl.add_header(std::string(name).append(": ").append(value));
    if (curl.headers()) check(curl_easy_setopt(h, CURLOPT_HTTPHEADER, curl.headers()), error_buffer);

    BodySink sink{&response.body, request.max_body_bytes};
    check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body), error_buffer);
    check(curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink), error_buffer);

    const CURLcode performed = curl_easy_perform(h);
    if (sink.too_large) throw HttpError("answer larger than " + std::to_string(request.max_body_bytes) + " bytes");
    check(performed, error_buffer);
    check(curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status), error_buffer);
    return response;
}

void http_reuse_trust_store(bool reuse) {
    reuse_trust_store = reuse;
}

std::string form_encode(const std::string& text) {
    static constexpr std::string_view hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

} // namespace pellomar
