#include "http.hpp"

#include <curl/curl.h>

#include <cmath>
#include <memory>
#include <mutex>

namespace pellomar {

namespace {

void ensure_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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
        _headers.release();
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
    char error_buffer[CURL_ERROR_SIZE] = {0};
    HttpResponse response;

    const auto timeout_ms = static_cast<long>(std::lround(request.timeout_s * 1000.0));
    check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer), nullptr);
    check(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()), error_buffer);
    check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L), error_buffer);
    check(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms), error_buffer);
    check(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms), error_buffer);
    check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"), error_buffer);
    check(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"), error_buffer);
    // Certificates and host names are always checked; a test may only add its own authority.
    check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L), error_buffer);
    check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L), error_buffer);
    if (!request.ca_file.empty()) check(curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str()), error_buffer);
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
        curl.add_header(name + ": " + value);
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

std::string form_encode(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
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
