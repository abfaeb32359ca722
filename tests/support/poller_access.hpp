#pragma once

// The tests' one way into the poller's private state: the callbacks it was handed, the time of its last
// good answer, its stop flag, and where a pass left the endpoint and the identity of the last answer.

#include "signal/signal_poller.hpp"

#include <atomic>
#include <string>
#include <vector>

namespace pellomar {

struct SignalPollerTestAccess {
    static const SignalCallback& on_signal(SignalPoller& p) { return p._on_signal; }
    static std::atomic<double>& last_ok(SignalPoller& p) { return p._last_ok; }
    static std::atomic<bool>& stop_flag(SignalPoller& p) { return p._stop; }
    static json& last_at(SignalPoller& p) { return p._last_at; }
    static std::size_t& active_idx(SignalPoller& p) { return p._active_idx; }
    static std::vector<std::string>& endpoints(SignalPoller& p) { return p._endpoints; }
};

} // namespace pellomar
