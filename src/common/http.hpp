#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pellomar {

struct HttpRequest {
    std::string method = "GET"; // GET, POST or DELETE; never a body
    std::string url;            // complete address, query included, sent as it stands
    std::vector<std::pair<std::string, std::string>> headers;
    double timeout_s = 10.0; // for connecting and for the whole answer
    bool follow_redirects = false;
    // Largest answer body accepted; a longer one fails the request without being read to its end. 0: no limit.
    std::size_t max_body_bytes = 0;
    // Test-only: an extra certificate authority file (a throw-away CA). Verification itself is always on.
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

// Form encoding of one key or value: letters, digits and "_.-~" stay, a blank becomes "+", every other
// byte of the UTF-8 text becomes "%" and two upper-case hexadecimal digits.
std::string form_encode(const std::string& text);

} // namespace pellomar
