#pragma once

// The tests' one way into the engine's private state: set up a scene (a previous reading, a recorded
// entry, a due time) or look at what a step left behind, without a public setter in the engine.

#include "engine/trader_engine.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pellomar {

struct TraderEngineTestAccess {
    // Collaborators handed to the constructor.
    static const SettingsGetter& get_settings(TraderEngine& e) { return e._get_settings; }
    static const LogSink& log(TraderEngine& e) { return e._log; }
    static const std::shared_ptr<SignalQueue>& queue(TraderEngine& e) { return e._q; }
    static const SiteConnectedGetter& site_connected(TraderEngine& e) { return e._site_connected; }
    static EngineOptions& options(TraderEngine& e) { return e._options; }
    static std::shared_ptr<Clock>& clock(TraderEngine& e) { return e._clock; }

    // Worker loop and arming.
    static std::atomic<bool>& stop_flag(TraderEngine& e) { return e._stop; }
    static json& last_signal_at(TraderEngine& e) { return e._last_signal_at; }

    // Borrowing-limit schedule and cache.
    static BorrowLimits& cached(TraderEngine& e) { return e._cached; }
    static std::optional<UtcTime>& next_sync(TraderEngine& e) { return e._next_sync; }
    static std::optional<UtcTime>& did_prefetch_for(TraderEngine& e) { return e._did_prefetch_for; }

    // Position monitor and the trade it shares LastEntry with.
    static double& pos_monitor_next(TraderEngine& e) { return e._pos_monitor_next; }
    static double& guard_next(TraderEngine& e) { return e._guard_next; }
    static LastPosition& pos_last(TraderEngine& e) { return e._pos_last; }
    static LastEntry& last_entry(TraderEngine& e) { return e._last_entry; }

    // Records `entry` as the engine's last open, or `position` as the monitor's last reading, of the account that
    // `settings` name, in the current armed stretch: as the engine itself records them.
    static void remember_entry(TraderEngine& e, LastEntry entry, const RuntimeSettings& settings) {
        entry.is_isolated = settings.margin_mode == "isolated";
        entry.account = settings.api_key;
        entry.pauses = e._pause_count();
        e._last_entry = std::move(entry);
    }
    static void remember_position(TraderEngine& e, LastPosition position, const RuntimeSettings& settings) {
        position.is_isolated = settings.margin_mode == "isolated";
        position.account = settings.api_key;
        position.pauses = e._pause_count();
        e._pos_last = std::move(position);
    }

    // Replaces the status record under the engine's lock, as the engine itself writes it.
    template <typename Change> static void change_ui_state(TraderEngine& e, Change&& change) {
        std::lock_guard lock(e._state_lock);
        change(e._ui_state);
    }
};

} // namespace pellomar
