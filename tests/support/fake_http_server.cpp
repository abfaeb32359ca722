#include "fake_http_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace pellomar::testing {

namespace {
// The lengths must be compared first, because std::equal would read past the end of a shorter b.
// The casts are needed because tolower is undefined for negative char values.
bool iequal(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
} // namespace

// Gives the first match, whatever its case. A missing header and an empty one both give an empty
// text; has_header() tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequal(k, name)) return v;
    return {};
}

bool RecordedRequest::has_header(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& kv) { return iequal(kv.first, name); });
}

// Splits the raw query without decoding it. "a=1&b" gives (a, 1) and (b, empty), and "a=b=c" is
// cut at its first equals sign.
std::vector<std::pair<std::string, std::string>> RecordedRequest::params() const {
    std::vector<std::pair<std::string, std::string>> out;
    if (query.empty()) return out;
    std::size_t start = 0;
    // Includes start == size, so a trailing ampersand yields one more, empty pair instead of
    // vanishing.
    while (start <= query.size()) {
        const std::size_t amp = query.find('&', start);
        const std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const std::size_t eq = pair.find('=');
        if (eq == std::string::npos)
            out.emplace_back(pair, "");
        else
            out.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return out;
}

std::string RecordedRequest::param(const std::string& key) const {
    for (const auto& [k, v] : params())
        if (k == key) return v;
    return {};
}

std::vector<std::string> RecordedRequest::param_keys() const {
    std::vector<std::string> keys;
    for (const auto& kv : params())
        keys.push_back(kv.first);
    return keys;
}

FakeHttpServer::FakeHttpServer() : FakeHttpServer(TlsIdentity{}) {}

// An empty cert_file selects plain HTTP, which is how the default constructor gets there.
FakeHttpServer::FakeHttpServer(const TlsIdentity& tls) : _tls(!tls.cert_file.empty()) {
    if (_tls) {
        auto server = std::make_unique<httplib::SSLServer>(tls.cert_file.c_str(), tls.key_file.c_str());
        if (!server->is_valid()) throw std::runtime_error("TLS fake server could not load " + tls.cert_file);
        // An answer leaves in several TLS records; with Nagle's algorithm the later ones wait for the
        // client's delayed acknowledgement (some 40 ms), which no real server makes a client wait.
        server->set_tcp_nodelay(true);
        _server = std::move(server);
    } else {
        _server = std::make_unique<httplib::Server>();
    }
    // Runs on the HTTP library's threads and uses this object, so the object must stay in place
    // until the destructor has joined the server.
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.path = req.path;
        // The raw target keeps the query exactly as sent (no decoding, no reordering).
        const std::string& target = req.target.empty() ? req.path : req.target;
        const std::size_t q = target.find('?');
        rec.query = q == std::string::npos ? std::string() : target.substr(q + 1);
        for (const auto& [k, v] : req.headers)
            rec.headers.emplace(k, v);
        rec.body = req.body;
        FakeResponse answer = dispatch(rec);
        // Waits only after dispatch() has stored the request, so a client that gives up meanwhile
        // still leaves its record.
        if (answer.delay_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(answer.delay_s));
        res.status = answer.status;
        for (const auto& [k, v] : answer.headers)
            res.set_header(k, v);
        // A 204 without a body gets no content type; other statuses get one even when the body is
        // empty.
        if (!answer.body.empty() || answer.status != 204) res.set_content(answer.body, answer.content_type);
    };
    for (const char* pattern : {".*"}) {
        _server->Get(pattern, handle);
        _server->Post(pattern, handle);
        _server->Delete(pattern, handle);
        _server->Put(pattern, handle);
    }
    // Binding happens before the thread starts, so the port is known and a failure is thrown to
    // the caller.
    _port = _server->bind_to_any_port("127.0.0.1");
    if (_port <= 0) throw std::runtime_error("fake server could not bind a loopback port");
    _thread = std::thread([this] { _server->listen_after_bind(); });
    // Holds the constructor until the server is running, so a test can send requests as soon as it
    // has the object.
    while (!_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
    // Must come before the join, since the listening call returns only once the server is stopped.
    _server->stop();
    if (_thread.joinable()) _thread.join();
}

std::string FakeHttpServer::base_url(const std::string& host) const {
    return (_tls ? "https://" + host : std::string("http://127.0.0.1")) + ":" + std::to_string(_port);
}

// A second handler for the same method and path replaces the first.
void FakeHttpServer::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(_mutex);
    _routes[{method, path}] = std::move(handler);
}

void FakeHttpServer::on_json(const std::string& method, const std::string& path, const json& body, int status) {
    const FakeResponse answer = FakeResponse::json_body(body, status);
    on(method, path, [answer](const RecordedRequest&) { return answer; });
}

void FakeHttpServer::on_sequence(const std::string& method, const std::string& path,
                                 std::vector<FakeResponse> answers) {
    // With no answers, size() - 1 below would wrap around and the index would point outside the
    // list.
    if (answers.empty()) throw std::invalid_argument("on_sequence needs at least one answer");
    auto shared = std::make_shared<std::vector<FakeResponse>>(std::move(answers));
    auto index = std::make_shared<std::size_t>(0);
    on(method, path, [shared, index](const RecordedRequest&) {
        // The last answer repeats: two answers A and B are served as A, B, B and so on.
        const std::size_t i = std::min(*index, shared->size() - 1);
        ++*index;
        return (*shared)[i];
    });
}

void FakeHttpServer::on_default(Handler handler) {
    std::lock_guard lock(_mutex);
    _default = std::move(handler);
}

// Leaves the recorded requests in place; clear_requests() drops those and keeps the routes.
void FakeHttpServer::clear_routes() {
    std::lock_guard lock(_mutex);
    _routes.clear();
    _default = nullptr;
}

void FakeHttpServer::clear_requests() {
    std::lock_guard lock(_mutex);
    _requests.clear();
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
}

std::vector<RecordedRequest> FakeHttpServer::requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests())
        if (r.path == path) out.push_back(r);
    return out;
}

std::vector<std::string> FakeHttpServer::request_lines() const {
    std::vector<std::string> out;
    for (auto& r : requests())
        out.push_back(r.method + " " + r.path);
    return out;
}

FakeResponse FakeHttpServer::dispatch(const RecordedRequest& request) {
    // The handler is copied out and called after the lock is released, so it may itself use the
    // server's locking methods, and a slow one does not hold up other requests.
    Handler handler;
    {
        std::lock_guard lock(_mutex);
        // Stored before the route is looked up, so requests that end in the 404 below are on
        // record too.
        _requests.push_back(request);
        auto it = _routes.find({request.method, request.path});
        if (it != _routes.end())
            handler = it->second;
        else
            handler = _default;
    }
    if (!handler) return FakeResponse::json_body({{"code", -1}, {"msg", "no route " + request.path}}, 404);
    return handler(request);
}

} // namespace pellomar::testing
