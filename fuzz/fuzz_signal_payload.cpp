// Payloads come from an outside site: whatever JSON arrives, one intake step must end in one of its
// ordinary outcomes (ignored, hold, unknown, trade attempt) without crashing. The keys are empty, so a
// buy or sell stops before any request.
#include "engine/trader_engine.hpp"
#include "support/manual_clock.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {
// The poller refuses answers nested deeper than this before they reach the engine.
bool too_deep(const std::string& text) {
    int depth = 0;
    for (char c : text) {
        if (c == '[' || c == '{') {
            if (++depth > 512) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (too_deep(text)) return 0;
    auto payload = pellomar::json::parse(text, nullptr, false);
    if (payload.is_discarded()) return 0;

    static auto clock = std::make_shared<pellomar::ManualClock>(1'700'000'000.0);
    auto queue = std::make_shared<pellomar::SignalQueue>();
    pellomar::RuntimeSettings settings;
    settings.api_key.clear();
    settings.api_secret.clear();
    pellomar::EngineOptions options;
    options.exchange.base_url = "http://127.0.0.1:9"; // never reached: the keys are empty
    options.exchange.clock = clock;
    options.clock = clock;
    auto engine = std::make_shared<pellomar::TraderEngine>([settings] { return settings; }, [](const std::string&) {},
                                                           queue, [] { return true; }, options);
    engine->enable_trading(true);
    clock->advance(1.0); // payloads without a usable time then count as later than the arming
    queue->push(payload);
    engine->_tick_signals();
    return 0;
}
