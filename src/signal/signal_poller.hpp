#pragma once

#include "common/callbacks.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pellomar {

// Test seams of the poller: the clock that paces it and stamps answers, the request time-out and an
// extra trusted certificate authority (verification always stays on).
struct PollerOptions {
    std::shared_ptr<Clock> clock = system_clock();
    double timeout_s = 8.0;
    std::string ca_file;
};

// Polls the signal site on a thread of its own, hands every new answer on and keeps the connected state.
class SignalPoller : public std::enable_shared_from_this<SignalPoller> {
public:
    SignalPoller(std::string base_url, LogSink on_log, SignalCallback on_signal, double poll_interval = 1.2,
                 double ttl_connected = 5.0, PollerOptions options = {});

    // Starts the detached poll thread unless one is running; the poller must be owned by a shared_ptr.
    void start();
    void stop();
    bool is_connected() const;
    std::string last_error() const;

    std::string _mk_url(const std::string& endpoint) const;
    void _next_endpoint();
    void _run();
    // One pass of the loop without its pause (tests drive passes one at a time).
    void _poll_once();

private:
    friend struct SignalPollerTestAccess;

    std::string base_url;
    LogSink _log;
    SignalCallback _on_signal;
    double poll_interval;
    double ttl_connected;
    std::atomic<bool> _stop{false};
    std::atomic<double> _last_ok{0.0};
    json _last_at; // null: none
    std::vector<std::string> _endpoints{"/api/latest", "/.netlify/functions/latest"};
    std::size_t _active_idx = 0;
    mutable std::mutex _err_lock;
    std::string _last_err;
    std::atomic<bool> _thr_alive{false};
    PollerOptions _options;
};

} // namespace pellomar
