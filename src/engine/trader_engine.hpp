#pragma once

#include "common/callbacks.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "engine/helpers.hpp"
#include "exchange/binance_margin.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace pellomar {

// Borrowing limits of one pair, already reduced by the safety percentage. They belong to one account: the
// pair, the margin mode and the API key they were read with. The exchange answers what is left to borrow
// beside the loans the account has, so only limits read while it was flat size a whole new position.
struct BorrowLimits {
    std::optional<std::string> symbol;
    std::optional<std::string> base;
    std::optional<std::string> quote;
    double max_base = 0.0;
    double max_quote = 0.0;
    bool is_isolated = true;
    std::string account;    // the API key they were read with
    bool read_flat = false; // the account read flat when they were read

    bool belongs_to(const std::string& pair, bool isolated, const std::string& api_key) const {
        return symbol == pair && is_isolated == isolated && account == api_key;
    }
    // Whether they may size a new position of that account.
    bool size_for(const std::string& pair, bool isolated, const std::string& api_key) const {
        return belongs_to(pair, isolated, api_key) && read_flat;
    }
};

// The position monitor's previous reading. It speaks only for the account it was read from (the pair, the margin
// mode and the API key) and only while trading stayed armed: the user may trade by hand while it is stopped.
struct LastPosition {
    std::optional<std::string> symbol;
    std::string pos = "unknown";
    double debt_total = 0.0;
    double borrowed_base = 0.0;
    double borrowed_quote = 0.0;
    bool is_isolated = true;       // the margin account it was read from
    std::string account = {};      // the API key it was read with
    std::uint64_t pauses = 0;      // how often trading had been stopped when it was read
    bool closed_by_engine = false; // a trade has closed this position itself since

    bool belongs_to(const std::string& pair, bool isolated, const std::string& api_key) const {
        return symbol == pair && is_isolated == isolated && account == api_key;
    }
};

// The position last opened by the engine, of one account, in one armed stretch (see LastPosition).
struct LastEntry {
    std::optional<std::string> symbol;
    std::optional<std::string> side; // the signal that opened it: "buy" or "sell"
    double entry = 0.0;
    double qty = 0.0;             // executed quantity, before any rounding
    double base_commission = 0.0; // commission the exchange took from the bought base asset
    bool is_isolated = true;
    std::string account = {}; // the API key it was opened with
    std::uint64_t pauses = 0;

    bool belongs_to(const std::string& pair, bool isolated, const std::string& api_key) const {
        return symbol == pair && is_isolated == isolated && account == api_key;
    }
};

// The status record the window shows.
struct UiState {
    std::string decision = "-";
    std::string position = "unknown";
    std::string last_action = "-";
    std::optional<std::string> symbol;
    double borrowed_base = 0.0;
    double borrowed_quote = 0.0;
    double free_base = 0.0;
    double free_quote = 0.0;
    bool have_sl = false;
    bool have_tp = false;
    std::string updated;
    double price = 0.0;
    double est_equity_quote = 0.0;
};

// The position as read from the margin account's debt.
struct DebtPosition {
    std::string pos; // "long", "short" or "flat"
    double borrowed_base = 0.0;
    double borrowed_quote = 0.0;
    double free_base = 0.0;
    double free_quote = 0.0;
};

// Which of the protective orders asked for the exchange would take for their size.
struct ProtectiveFit {
    bool sl = false;
    bool tp = false;
};

// Where the engine's collaborators live. Production uses the defaults; tests point the exchange at a
// loopback fake, hand in a manual clock and trust a throw-away mail CA.
struct EngineOptions {
    ExchangeEndpoint exchange;    // base address, clock and time-out scale of every client built
    std::shared_ptr<Clock> clock; // wall clock and pauses of the engine; defaults to exchange.clock
    std::string mail_ca_file;     // test-only extra certificate authority for trade notices
    double mail_timeout_s = 20.0;
};

// The trading engine: a worker thread that refreshes borrowing limits, watches the position and turns
// signals into margin orders, publishing a status record for the window.
class TraderEngine : public std::enable_shared_from_this<TraderEngine> {
public:
    TraderEngine(SettingsGetter settings_getter, LogSink log_cb, std::shared_ptr<SignalQueue> signal_queue,
                 SiteConnectedGetter site_connected_getter, EngineOptions options = {});

    // Starts the detached worker unless one is running. The engine must be owned by a shared_ptr: the
    // worker keeps it alive for as long as it runs.
    void start();
    void stop();
    void enable_trading(bool enabled);
    UiState get_ui_state() const;

    static UtcTime _compute_next_5m_boundary(UtcTime now_utc);

    void _run();
    void _tick_scheduler();
    std::pair<double, double> _safety_factor();
    void _prefetch_maxborrowable_and_sync(const std::string& symbol);
    void _tick_position_monitor();
    void _tick_signals();
    DebtPosition _position_by_debt(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated,
                                   const std::string& base, const std::string& quote);
    // Reads the limits of the account `cli` works on (which must read flat) unless limits read while it was flat
    // are cached; `fresh` reads them whatever the cache holds. True when the cache then holds limits of this account
    // to size a position with: read now, read while flat, or (when the read fails) read earlier for this account,
    // said in one line.
    bool _ensure_cached(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated, bool fresh = false);
    // Reads both limits less the safety share into the cache and logs them after "📦 " + what.
    void _read_borrow_limits(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated,
                             const std::string& what);
    // Writes the portfolio line and hands back the reading it shows (none when the line could not be made).
    std::optional<DebtPosition> _log_portfolio_snapshot(BinanceMarginClient& cli, const std::string& symbol,
                                                        bool is_isolated, const std::string& base,
                                                        const std::string& quote, double price = 0.0,
                                                        const std::string& tag = "");
    void _execute_trade(const std::string& symbol, const std::string& signal);
    // The pair's open orders; none when the book cannot be known (a failed listing, an answer that is no list),
    // with "⚠️ Ordini aperti non letti, " + what is `put_off` + the reason handed to `say`.
    static std::optional<json> _open_orders_or_say(BinanceMarginClient& cli, const std::string& symbol,
                                                   bool is_isolated, const std::string& put_off, const LogSink& say);

    // Armed flag and arming time, read together (they are written together by enable_trading).
    std::pair<bool, std::optional<UtcTime>> _arming() const;
    // How often trading has been stopped: what was seen before a stop no longer speaks for the account.
    std::uint64_t _pause_count() const;
    // A new exchange client with the engine's endpoint.
    BinanceMarginClient _new_client(const std::string& api_key, const std::string& api_secret) const;

    bool _thr_running() const { return _thr_alive.load(); }

private:
    // Tests reach the state below through this one door (tests/support/engine_access.hpp).
    friend struct TraderEngineTestAccess;

    // Writes why a protective order is missing, or a repay put off, unless the same reason (`key`) was already
    // given for the same position (see position_key): a refusal repeated every check is said once.
    void _say_guard_failure(const std::string& position, const std::string& key, const std::string& line,
                            SaidOnce::Kind kind = SaidOnce::Kind::passing);
    // One monitor pass's settings and first reading (position_monitor.cpp).
    struct MonitorPass;
    // Repays what is left of a position's debt once nothing stands on the book; false when it was put off for a
    // reading that failed, to be tried again by the next pass.
    bool _repay_residual(BinanceMarginClient& cli, const MonitorPass& pass, double debt_before);
    // The pair's open orders; none when the book cannot be known, said once with what is `put_off`.
    std::optional<json> _open_orders_said(BinanceMarginClient& cli, const MonitorPass& pass,
                                          const std::string& put_off);
    // The position read again; none when the read fails, said once with what is `put_off`.
    std::optional<DebtPosition> _position_again_said(BinanceMarginClient& cli, const MonitorPass& pass,
                                                     const std::string& put_off);
    // Places the missing protective orders of the position the pass read, if it still stands.
    void _guard_protective_orders(BinanceMarginClient& cli, const MonitorPass& pass);
    // Which of the orders at `prices` (a price of 0: not asked for) can be sent with `qty`; for the others says,
    // once per position, that the position is too small to protect and why.
    ProtectiveFit _protective_fit(const std::string& position, double qty, const ProtectivePrices& prices,
                                  const QuantityRule& rule);
    // Lists the pair's orders once more, after `now` was read, and cancels each order on the closing side of the
    // position `now` that would trade more than closes it (an order left after its twin filled, or after the loan
    // shrank beneath it), also where the orders of one kind (stop-losses, take-profits) together would; returns the
    // orders that stand, none when the book cannot be listed (said once with what is `put_off`).
    std::optional<json> _standing_orders(BinanceMarginClient& cli, const MonitorPass& pass, const DebtPosition& now,
                                         const QuantityRule& rule, const std::string& put_off);
    // Cancels the pair's open orders; says which ones may still stand.
    void _cancel_open_orders_said(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated);

    // Fields, in the order the constructor sets them.
    SettingsGetter _get_settings;
    LogSink _log;
    std::shared_ptr<SignalQueue> _q;
    SiteConnectedGetter _site_connected;
    std::atomic<bool> _stop{false};
    bool _enabled = false;            // guarded by _state_lock together with _armed_at
    std::optional<UtcTime> _armed_at; // guarded by _state_lock together with _enabled
    std::uint64_t _pauses = 0;        // guarded by _state_lock; counts the stops
    json _last_signal_at;             // null: none
    BorrowLimits _cached;
    std::optional<UtcTime> _next_sync;
    std::optional<UtcTime> _did_prefetch_for;
    double _pos_monitor_next = 0.0;
    LastPosition _pos_last;
    double _guard_next = 0.0;
    LastEntry _last_entry;
    // Reasons given for missing protective orders (and repays put off) of the current position.
    SaidOnce _guard_said;
    // The debt before a drop whose residual repay a failed reading put off: the next pass tries again.
    std::optional<double> _residual_due;
    mutable std::mutex _state_lock;
    UiState _ui_state;

    EngineOptions _options;
    std::shared_ptr<Clock> _clock;

    std::atomic<bool> _thr_alive{false};
};

} // namespace pellomar
