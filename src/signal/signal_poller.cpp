#include "signal_poller.hpp"

#include "common/http.hpp"
#include "common/number_text.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <utility>

namespace pellomar {

namespace {

// Deeper answers are refused before decoding: copying, comparing and printing a JSON value recurse once
// per level, so a hostile site could otherwise exhaust the stack of whichever thread touches the payload.
constexpr std::size_t MAX_NESTING = 512;

// Counts bracket depth outside string literals; cheap enough to run on every answer before decoding.
bool nested_deeper_than(const std::string& body, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : body) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// The first set value among the time keys; null when none is set.
json identity_of(const json& payload) {
    for (const char* key : {"at", "timestamp_utc", "ts"}) {
        const auto it = payload.find(key);
        if (it != payload.end() && json_truthy(*it)) return *it;
    }
    return nullptr;
}

std::int64_t epoch_millis(double epoch_seconds) {
    return static_cast<std::int64_t>(std::trunc(epoch_seconds * 1000.0));
}

} // namespace

SignalPoller::SignalPoller(std::string base_url_, LogSink on_log, SignalCallback on_signal, double poll_interval_,
                           double ttl_connected_, PollerOptions options)
    : base_url(std::move(base_url_)), _log(std::move(on_log)), _on_signal(std::move(on_signal)),
      poll_interval(poll_interval_), ttl_connected(ttl_connected_), _options(std::move(options)) {
    while (!base_url.empty() && base_url.back() == '/')
        base_url.pop_back();
    if (!_options.clock) _options.clock = system_clock();
}

void SignalPoller::start() {
    bool expected = false;
    if (!_thr_alive.compare_exchange_strong(expected, true)) return;
    // The thread holds its own reference, so the poller outlives whoever drops theirs while it runs.
    std::shared_ptr<SignalPoller> self = weak_from_this().lock();
    if (!self) {
        _thr_alive = false;
        throw std::runtime_error("SignalPoller::start needs a poller owned by a std::shared_ptr");
    }
    try {
        std::thread([self] {
            try {
                self->_run();
            } catch (...) {
                // Only the clock's pause could still throw here (a pass handles its own failures); nothing may
                // escape a detached thread, and the thread ends either way.
            }
            self->_thr_alive = false;
        }).detach();
    } catch (...) {
        _thr_alive = false;
        throw;
    }
}

void SignalPoller::stop() {
    _stop = true;
}

bool SignalPoller::is_connected() const {
    const double last = _last_ok.load();
    if (last == 0.0) return false;
    return _options.clock->now() - last <= ttl_connected;
}

std::string SignalPoller::last_error() const {
    std::lock_guard lock(_err_lock);
    return _last_err;
}

std::string SignalPoller::_mk_url(const std::string& endpoint) const {
    if (endpoint.starts_with("http://") || endpoint.starts_with("https://")) return endpoint;
    return base_url + endpoint;
}

void SignalPoller::_next_endpoint() {
    const std::size_t count = _endpoints.empty() ? 1 : _endpoints.size();
    _active_idx = (_active_idx + 1) % count;
}

void SignalPoller::_run() {
    if (_log) _log("📡 SignalPoller ON — " + base_url);
    while (!_stop) {
        _poll_once();
        _options.clock->sleep(poll_interval);
    }
}

void SignalPoller::_poll_once() {
    std::string failure;
    try {
        const std::int64_t now_ms = epoch_millis(_options.clock->now());
        std::string url = _mk_url(_endpoints.at(_active_idx));
        url += url.find('?') != std::string::npos ? "&nocache=" : "?nocache=";
        url += std::to_string(now_ms);

        HttpRequest request;
        request.method = "GET";
        request.url = std::move(url);
        // Both headers, because caches in between honour one or the other.
        request.headers = {{"Cache-Control", "no-store"}, {"Pragma", "no-cache"}};
        request.timeout_s = _options.timeout_s;
        request.follow_redirects = true;
        request.ca_file = _options.ca_file;
        const HttpResponse response = http_send(request);

        if (response.status != 200) throw std::runtime_error("http_" + std::to_string(response.status));
        if (nested_deeper_than(response.body, MAX_NESTING))
            throw std::runtime_error("answer nested deeper than " + std::to_string(MAX_NESTING) + " levels");
        const json payload = json::parse(response.body);

        _last_ok = _options.clock->now();
        {
            std::lock_guard lock(_err_lock);
            _last_err.clear();
        }

        if (!payload.is_object()) return;
        json identity = identity_of(payload);
        if (!identity.is_null() && identity == _last_at) return;
        _last_at = std::move(identity);
        _on_signal(payload);
        return;
    } catch (const std::exception& e) {
        // The decoder's message quotes what it read last, which may be most of a long answer.
        failure = clip_text(e.what());
    } catch (...) {
        // The callback may throw something that is not a std::exception; the pass still just fails.
        failure = "unknown error";
    }

    {
        std::lock_guard lock(_err_lock);
        _last_err = failure;
    }
    _next_endpoint();
    // Only failures in seconds divisible by five are logged, so a lasting outage writes a line every ~5 s.
    const auto second = static_cast<std::int64_t>(std::trunc(_options.clock->now()));
    if (second % 5 != 0) return;
    const std::string endpoint = _active_idx < _endpoints.size() ? _endpoints[_active_idx] : std::string();
    if (_log) _log("⚠️ SignalPoller ERR: " + failure + " (switch -> " + endpoint + ")");
}

} // namespace pellomar
