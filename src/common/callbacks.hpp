#pragma once

#include "json.hpp"
#include "runtime_settings.hpp"
#include "thread_safe_queue.hpp"

#include <functional>
#include <string>

namespace pellomar {

// Takes one log line; safe to call from any thread and never throws towards its caller.
using LogSink = std::function<void(const std::string&)>;

// Returns a fresh record built from the live form (unsaved edits included) at every call.
using SettingsGetter = std::function<RuntimeSettings()>;

// Whether the signal site counts as connected right now.
using SiteConnectedGetter = std::function<bool()>;

// Receives one decoded answer of the signal site.
using SignalCallback = std::function<void(const json&)>;

// Payloads of the signal site on their way from the poll thread to the engine.
using SignalQueue = ThreadSafeQueue<json>;

} // namespace pellomar
