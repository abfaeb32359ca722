#include "trader_engine.hpp"

#include "common/number_text.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>

namespace pellomar {

TraderEngine::TraderEngine(SettingsGetter settings_getter, LogSink log_cb, std::shared_ptr<SignalQueue> signal_queue,
                           SiteConnectedGetter site_connected_getter, EngineOptions options)
    : _get_settings(std::move(settings_getter)), _log(std::move(log_cb)), _q(std::move(signal_queue)),
      _site_connected(std::move(site_connected_getter)), _options(std::move(options)),
      _clock(_options.clock ? _options.clock : _options.exchange.clock) {
    if (!_clock) _clock = system_clock();
}

void TraderEngine::start() {
    // One worker at a time: a second start while the first is alive is a no-op.
    if (_thr_alive.exchange(true)) return;
    std::shared_ptr<TraderEngine> self = weak_from_this().lock();
    if (!self) {
        _thr_alive = false;
        throw std::logic_error("TraderEngine::start needs an engine owned by a shared_ptr");
    }
    try {
        // Detached like a daemon thread: nobody joins it, and it holds the engine until its loop ends.
        std::thread([self] {
            self->_run();
            self->_thr_alive = false;
        }).detach();
    } catch (...) {
        // No thread was started: the next start may try again.
        _thr_alive = false;
        throw;
    }
}

void TraderEngine::stop() {
    _stop = true;
}

void TraderEngine::enable_trading(bool enabled) {
    {
        // Flag and arming time change together so the worker never pairs a new flag with an old time.
        std::lock_guard lock(_state_lock);
        // A stop ends what the engine remembers of the account: the user may trade by hand meanwhile.
        if (_enabled && !enabled) ++_pauses;
        _enabled = enabled;
        if (enabled) _armed_at = _clock->now_utc();
        _ui_state.last_action = enabled ? "ARMED" : "STOP";
    }
    _log(enabled ? "🛡️ Armato: ignoro segnali precedenti, attendo il prossimo." : "🛑 Disarmato.");
}

UiState TraderEngine::get_ui_state() const {
    std::lock_guard lock(_state_lock);
    return _ui_state;
}

UtcTime TraderEngine::_compute_next_5m_boundary(UtcTime now_utc) {
    using namespace std::chrono;
    const auto minute_start = floor<minutes>(now_utc);
    const auto day_start = floor<days>(now_utc);
    const long minute_of_hour = static_cast<long>(duration_cast<minutes>(minute_start - day_start).count() % 60);
    long add = (5 - minute_of_hour % 5) % 5;
    if (add == 0 && now_utc > minute_start) add = 5;
    return minute_start + minutes(add);
}

void TraderEngine::_run() {
    while (!_stop) {
        try {
            _tick_scheduler();
            _tick_position_monitor();
            _tick_signals();
        } catch (const std::exception& e) {
            _log(std::string("❌ Engine error: ") + e.what());
        } catch (...) {
            // Whatever a step lets through is reported and the loop goes on.
            _log("❌ Engine error: unknown error");
        }
        _clock->sleep(0.2);
    }
}

void TraderEngine::_tick_scheduler() {
    if (!_arming().first) return;
    if (!_site_connected()) return;
    const RuntimeSettings settings = _get_settings();
    const std::string symbol = to_upper_ascii(settings.symbol.empty() ? std::string("BTCUSDC") : settings.symbol);

    const UtcTime now = _clock->now_utc();
    const UtcTime nxt = _compute_next_5m_boundary(now);
    if (!_next_sync || *_next_sync != nxt) {
        _next_sync = nxt;
        _did_prefetch_for.reset();
    }
    if (now >= *_next_sync - std::chrono::seconds(10) && _did_prefetch_for != _next_sync) {
        // Counted as done before it runs: a failed refresh waits for the next boundary.
        _did_prefetch_for = _next_sync;
        _prefetch_maxborrowable_and_sync(symbol);
    }
}

std::pair<double, double> TraderEngine::_safety_factor() {
    const RuntimeSettings settings = _get_settings();
    double leverage = settings.leverage;
    if (std::isnan(leverage)) leverage = 0.0;
    if (leverage < 0) leverage = 0.0;
    if (leverage > 99) leverage = 99.0;
    double safety_factor = 1.0 - leverage / 100.0;
    if (safety_factor < 0.01) safety_factor = 0.01;
    return {safety_factor, leverage};
}

void TraderEngine::_prefetch_maxborrowable_and_sync(const std::string& symbol) {
    const RuntimeSettings settings = _get_settings();
    if (settings.api_key.empty() || settings.api_secret.empty()) {
        _log("⚠️ Prefetch: API/Secret mancanti.");
        return;
    }
    const auto [base, quote] = _parse_symbol_parts(symbol);
    const bool is_isolated = settings.margin_mode == "isolated";

    BinanceMarginClient cli = _new_client(settings.api_key, settings.api_secret);
    cli.sync_time();
    try {
        _read_borrow_limits(cli, symbol, is_isolated, "Prefetch maxBorrowable OK");
        double price = 0.0;
        try {
            price = cli.ticker_price(symbol);
        } catch (const std::exception&) {
            price = 0.0;
        }
        const std::optional<DebtPosition> seen =
            _log_portfolio_snapshot(cli, symbol, is_isolated, base, quote, price, "Prefetch");
        // Beside an open position the exchange lends only what is left: such limits do not size the next one.
        _cached.read_flat = seen && seen->pos == "flat";
    } catch (const std::exception& e) {
        _log(std::string("❌ Prefetch maxBorrowable ERR — ") + e.what());
    }
}

void TraderEngine::_read_borrow_limits(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated,
                                       const std::string& what) {
    const auto [base, quote] = _parse_symbol_parts(symbol);
    const auto [safety_factor, leverage] = _safety_factor();
    // Quote first: it is the side a long borrows.
    const double max_q = cli.max_borrowable(quote, symbol, is_isolated) * safety_factor;
    const double max_b = cli.max_borrowable(base, symbol, is_isolated) * safety_factor;
    _cached = BorrowLimits{symbol, base, quote, max_b, max_q, is_isolated, cli.api_key, false};
    _log("📦 " + what + " (safety -" + fixed(leverage, 2) + "%) — " + base + ":" + fixed(max_b, 6) + "  " + quote + ":" +
         fixed(max_q, 2));
}

bool TraderEngine::_ensure_cached(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated, bool fresh) {
    if (!fresh && _cached.size_for(symbol, is_isolated, cli.api_key) && _cached.max_base > 0) return true;
    try {
        _read_borrow_limits(cli, symbol, is_isolated, "maxBorrowable on-demand");
        // Only called once the account reads flat.
        _cached.read_flat = true;
        return true;
    } catch (const std::exception& e) {
        _log(std::string("⚠️ maxBorrowable on-demand FAIL — ") + e.what());
    }
    // Without a loan the new position would be a fraction of the one asked for, and a long that owes nothing reads
    // flat by its debt. Limits read earlier for this account, even beside a position (then what was left beside
    // it), are no more than the flat account may borrow. Another account's limits say nothing of this one.
    if (!_cached.belongs_to(symbol, is_isolated, cli.api_key)) return false;
    _log("📦 maxBorrowable: uso i limiti già letti per questo conto — " + _cached.base.value_or("") + ":" +
         fixed(_cached.max_base, 6) + "  " + _cached.quote.value_or("") + ":" + fixed(_cached.max_quote, 2));
    return true;
}

std::pair<bool, std::optional<UtcTime>> TraderEngine::_arming() const {
    std::lock_guard lock(_state_lock);
    return {_enabled, _armed_at};
}

std::optional<json> TraderEngine::_open_orders_or_say(BinanceMarginClient& cli, const std::string& symbol,
                                                      bool is_isolated, const std::string& put_off,
                                                      const LogSink& say) {
    try {
        json orders = cli.open_orders(symbol, is_isolated);
        if (!orders.is_array()) throw std::runtime_error("answer of /sapi/v1/margin/openOrders is not a list");
        return orders;
    } catch (const std::exception& e) {
        say("⚠️ Ordini aperti non letti, " + put_off + ": " + e.what());
        return std::nullopt;
    }
}

std::uint64_t TraderEngine::_pause_count() const {
    std::lock_guard lock(_state_lock);
    return _pauses;
}

BinanceMarginClient TraderEngine::_new_client(const std::string& api_key, const std::string& api_secret) const {
    return {api_key, api_secret, _log, _options.exchange};
}

} // namespace pellomar
