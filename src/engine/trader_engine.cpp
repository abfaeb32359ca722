#include "trader_engine.hpp"

namespace pellomar {

TraderEngine::TraderEngine(SettingsGetter settings_getter, LogSink log_cb, std::shared_ptr<SignalQueue> signal_queue,
                           SiteConnectedGetter site_connected_getter, EngineOptions options)
    : _get_settings(std::move(settings_getter)), _log(std::move(log_cb)), _q(std::move(signal_queue)),
      _site_connected(std::move(site_connected_getter)), _options(std::move(options)),
      _clock(_options.clock ? _options.clock : _options.exchange.clock) {}

void TraderEngine::start() {}
void TraderEngine::stop() {
    _stop = true;
}
void TraderEngine::enable_trading(bool) {}
UiState TraderEngine::get_ui_state() const {
    std::lock_guard lock(_state_lock);
    return _ui_state;
}
UtcTime TraderEngine::_compute_next_5m_boundary(UtcTime now_utc) {
    return now_utc;
}
void TraderEngine::_run() {}
void TraderEngine::_tick_scheduler() {}
std::pair<double, double> TraderEngine::_safety_factor() {
    return {1.0, 0.0};
}
void TraderEngine::_prefetch_maxborrowable_and_sync(const std::string&) {}
void TraderEngine::_ensure_cached(BinanceMarginClient&, const std::string&, bool) {}
std::pair<bool, std::optional<UtcTime>> TraderEngine::_arming() const {
    std::lock_guard lock(_state_lock);
    return {_enabled, _armed_at};
}
BinanceMarginClient TraderEngine::_new_client(const std::string& api_key, const std::string& api_secret) const {
    return BinanceMarginClient(api_key, api_secret, _log, _options.exchange);
}

} // namespace pellomar
