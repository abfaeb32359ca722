#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pellomar {

// No answer of the signal site or the exchange comes near this; a broken or hostile peer cannot make the
// program hold more than this of one answer.
inline constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{16} << 20;

struct HttpRequest {
    std::string method = "GET"; // GET, POST or DELETE; never a body
    std::string url;            // complete address, query included, sent as it stands
    std::vector<std::pair<std::string, std::string>> headers;
    double timeout_s = 10.0; // for connecting and for the whole answer
    // Redirects of a request that starts on https are followed to https addresses only.
    bool follow_redirects = false;
    // Largest answer body accepted; a longer one fails the request without being read to its end. 0: no limit.
    std::size_t max_body_bytes = MAX_ANSWER_BYTES;
    // Test-only: an extra certificate authority file (a throw-away CA), trusted besides the system's
    // authorities. Verification itself is always on.
    std::string ca_file;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// A request that got no answer: no connection, time-out, TLS or certificate failure. The message is
// libcurl's own description of the failure.
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Sends one request over a fresh connection and returns the status and body of the answer, whatever the
// status. Throws HttpError when no answer arrived.
HttpResponse http_send(const HttpRequest& request);

// Measurements only: false makes every request load and parse the trusted certificate store again, as the
// client once did, so that a benchmark can set the shared store against it in one run. Default true.
void http_reuse_trust_store(bool reuse);

// Form encoding of one key or value: letters, digits and "_.-~" stay, a blank becomes "+", every other
// byte of the UTF-8 text becomes "%" and two upper-case hexadecimal digits.
std::string form_encode(const std::string& text);

} // namespace pellomar
