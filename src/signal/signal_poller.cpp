#include "signal_poller.hpp"

namespace pellomar {

SignalPoller::SignalPoller(std::string base_url_, LogSink on_log, SignalCallback on_signal, double poll_interval_,
                           double ttl_connected_, PollerOptions options)
    : base_url(std::move(base_url_)), _log(std::move(on_log)), _on_signal(std::move(on_signal)),
      poll_interval(poll_interval_), ttl_connected(ttl_connected_), _options(std::move(options)) {}

void SignalPoller::start() {}
void SignalPoller::stop() {
    _stop = true;
}
bool SignalPoller::is_connected() const {
    return false;
}
std::string SignalPoller::last_error() const {
    std::lock_guard lock(_err_lock);
    return _last_err;
}
std::string SignalPoller::_mk_url(const std::string& endpoint) const {
    return base_url + endpoint;
}
void SignalPoller::_next_endpoint() {}
void SignalPoller::_run() {}
void SignalPoller::_poll_once() {}

} // namespace pellomar
