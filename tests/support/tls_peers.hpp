#pragma once

#include "support/fake_http_server.hpp"
#include "support/smtp_peer.hpp"

#include <memory>
#include <string>
#include <vector>

namespace pellomar::testing {

// One way of meeting an HTTPS server: the certificate it shows and the authority the client is told to
// trust besides the system's. Only the first of the standard cases may connect.
struct TlsCase {
    std::string name;
    std::vector<std::string> server_names; // subjectAltName of the server certificate
    bool trust_server_authority;           // false: the client trusts another throw-away authority
    bool connects;
};

inline std::vector<TlsCase> standard_tls_cases() {
    return {
        {"trusted authority, right name", {"localhost", "127.0.0.1"}, true, true},
        {"untrusted authority", {"localhost", "127.0.0.1"}, false, false},
        {"certificate for another host", {"api.example.org"}, true, false},
    };
}

// A TLS loopback fake set up for one case; the client connects to base_url() and trusts ca_file().
class TlsFake {
public:
    explicit TlsFake(const TlsCase& c)
        : _certs(c.server_names), _stranger({"localhost", "127.0.0.1"}),
          _server(TlsIdentity{_certs.cert_file(), _certs.key_file()}), _trusted(c.trust_server_authority) {}

    FakeHttpServer& server() { return _server; }
    std::string base_url() const { return _server.base_url("localhost"); }
    std::string ca_file() const { return _trusted ? _certs.ca_file() : _stranger.ca_file(); }

private:
    TestCertificates _certs;
    TestCertificates _stranger;
    FakeHttpServer _server;
    bool _trusted;
};

} // namespace pellomar::testing
