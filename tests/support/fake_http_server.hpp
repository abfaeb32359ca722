#pragma once

#include "common/json.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace pellomar::testing {

// One request exactly as it reached the server.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query; // raw query text in wire order, without "?"
    std::multimap<std::string, std::string> headers;
    std::string body;

    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
    // The query split at "&" and "=" (not decoded), in wire order.
    std::vector<std::pair<std::string, std::string>> params() const;
    // The value of the first parameter called `key` (not decoded); empty when absent.
    std::string param(const std::string& key) const;
    std::vector<std::string> param_keys() const;
};

struct FakeResponse {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Real seconds to wait before answering (only for time-out tests, kept short).
    double delay_s = 0.0;

    static FakeResponse json_body(const json& value, int status = 200) {
        return FakeResponse{status, value.dump(), "application/json", {}, 0.0};
    }
};

// The certificate and key a TLS fake presents (PEM files, e.g. from TestCertificates).
struct TlsIdentity {
    std::string cert_file;
    std::string key_file;
};

// A loopback HTTP server on a free port of 127.0.0.1 that records every request and answers from
// per-route handlers set by the test. Unknown routes answer 404 with an exchange-style error body.
// Given a TLS identity it speaks HTTPS only.
class FakeHttpServer {
public:
    using Handler = std::function<FakeResponse(const RecordedRequest&)>;

    FakeHttpServer();
    explicit FakeHttpServer(const TlsIdentity& tls);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // "http://127.0.0.1:<port>", or "https://<host>:<port>" for a TLS fake (`host` must reach loopback).
    std::string base_url(const std::string& host = "127.0.0.1") const;
    int port() const { return _port; }

    // Routes are keyed by method and path; a later call replaces the handler.
    void on(const std::string& method, const std::string& path, Handler handler);
    void on_json(const std::string& method, const std::string& path, const json& body, int status = 200);
    // Answers the next calls of a route from a list, then repeats the last entry.
    void on_sequence(const std::string& method, const std::string& path, std::vector<FakeResponse> answers);
    // Called for a route without handler.
    void on_default(Handler handler);

    void clear_routes();
    void clear_requests();

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& path) const;
    // "METHOD path" of every request, in arrival order.
    std::vector<std::string> request_lines() const;

private:
    FakeResponse dispatch(const RecordedRequest& request);

    std::unique_ptr<httplib::Server> _server;
    std::thread _thread;
    int _port = 0;
    bool _tls = false;
    mutable std::mutex _mutex;
    std::map<std::pair<std::string, std::string>, Handler> _routes;
    Handler _default;
    std::vector<RecordedRequest> _requests;
};

} // namespace pellomar::testing
