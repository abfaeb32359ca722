#include "common/number_text.hpp"
#include "signal_time.hpp"
#include "trader_engine.hpp"

#include <algorithm>
#include <array>

namespace pellomar {

namespace {

constexpr std::array<const char*, 4> kTimeKeys = {"at", "timestamp_utc", "ts", "timestamp"};
constexpr std::array<const char*, 2> kPairKeys = {"pair", "symbol"};

// Payload values are only looked at in place: the site decides their size and nesting, and a deep copy
// would recurse once per level.

// The value under `signal`, else under the first key that spells it in another letter case; none when
// neither is there.
const json* signal_value(const json& payload) {
    if (const auto it = payload.find("signal"); it != payload.end() && !it->is_null()) return &*it;
    for (auto it = payload.begin(); it != payload.end(); ++it)
        if (to_lower_ascii(it.key()) == "signal") return &*it;
    return nullptr;
}

// The first set time under the known keys; else whatever the first key of those names holds, in the
// payload's own order and in any letter case, even when it is empty.
const json& raw_time_value(const json& payload) {
    static const json none = "";
    for (const char* key : kTimeKeys)
        if (const auto it = payload.find(key); it != payload.end() && json_truthy(*it)) return *it;
    for (auto it = payload.begin(); it != payload.end(); ++it) {
        const std::string lowered = to_lower_ascii(it.key());
        if (std::find(kTimeKeys.begin(), kTimeKeys.end(), lowered) != kTimeKeys.end()) return *it;
    }
    return none;
}

} // namespace

void TraderEngine::_tick_signals() {
    std::optional<json> item = _q->try_pop();
    if (!item || !item->is_object()) return;
    const json& payload = *item;

    const json* signal_raw = signal_value(payload);
    const std::string signal =
        trim(to_lower_ascii(signal_raw == nullptr || signal_raw->is_null() ? "hold" : signal_text(*signal_raw)));
    const json& raw_time = raw_time_value(payload);
    const std::string raw_text = signal_text(raw_time);

    std::string pair_text;
    const auto named = std::find_if(kPairKeys.begin(), kPairKeys.end(), [&](const char* key) {
        const auto it = payload.find(key);
        return it != payload.end() && json_truthy(*it);
    });
    if (named != kPairKeys.end()) {
        pair_text = signal_text(payload.at(*named));
    } else {
        // The form is read only when the payload names no pair.
        pair_text = _get_settings().symbol;
        if (pair_text.empty()) pair_text = "BTCUSDC";
    }
    // Kept as given: a garbled pair is refused by the exchange, and the log shows each entry as one line.
    const std::string pair = trim(to_upper_ascii(pair_text));

    const auto [enabled, armed_at] = _arming();
    if (!enabled) {
        _log("⏭️ Ignorato: STATO STOP.");
        return;
    }
    if (!_site_connected()) {
        _log("⏭️ Ignorato: SITO NON CONNESSO.");
        return;
    }

    // A time that cannot be read counts as now and is not reported.
    const SignalTime time = parse_signal_time(raw_time).value_or(SignalTime{_clock->now_utc()});
    if (armed_at && time.instant <= *armed_at) {
        _log("⏭️ Ignorato: pre-ARM (signal=" + to_upper_ascii(signal) + " at=" + iso_text(time) + ").");
        return;
    }
    if (json_truthy(_last_signal_at) && raw_text == signal_text(_last_signal_at)) {
        _log("⏭️ Ignorato: duplicato at=" + raw_text + ".");
        return;
    }
    _last_signal_at = kept_signal_value(raw_time);

    if (signal == "hold") {
        {
            std::lock_guard lock(_state_lock);
            _ui_state.decision = "HOLD";
            _ui_state.last_action = "NO ACTION";
            _ui_state.updated = raw_text;
            _ui_state.symbol = pair;
        }
        _log("🟡 HOLD " + pair + " (" + raw_text + ") — no action");
        return;
    }
    if (signal != "buy" && signal != "sell") {
        _log("⚠️ Signal sconosciuto '" + signal + "' (" + raw_text + ") — ignorato");
        return;
    }
    const std::string decision = to_upper_ascii(signal);
    {
        std::lock_guard lock(_state_lock);
        _ui_state.decision = decision;
        _ui_state.updated = raw_text;
        _ui_state.symbol = pair;
    }
    _log("📥 Signal RX — " + decision + " " + pair + " (" + raw_text + ")");
    _execute_trade(pair, signal);
}

} // namespace pellomar
