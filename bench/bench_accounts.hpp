#pragma once

#include "bench_support.hpp"
#include "common/runtime_settings.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_margin_exchange.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace pellomar::bench {

inline constexpr const char* API_KEY = "bench-key";
inline constexpr const char* API_SECRET = "bench-secret";
inline constexpr double PRICE = 100.0;

// The fake account every bench trades on: one pair at a fixed price, funds on both sides and borrowing
// room, so that a buy and a sell from flat both borrow (auto-borrow) and then get an OCO.
inline void prepare_account(testing::FakeMarginExchange& exchange) {
    exchange.set_credentials(API_KEY, API_SECRET);
    exchange.set_price(PRICE);
    exchange.set_max_borrowable("USDC", 2000.0);
    exchange.set_max_borrowable("BTC", 20.0);
}

// Flat again: no debt, no resting orders' worth of funds locked, the starting balances.
inline void return_to_flat(testing::FakeMarginExchange& exchange) {
    exchange.set_asset("USDC", testing::FakeAsset{1000.0, 0.0, 0.0, 0.0});
    exchange.set_asset("BTC", testing::FakeAsset{5.0, 0.0, 0.0, 0.0});
}

// The form every trading bench runs with: the bench account's pair, isolated margin with automatic borrow
// and repay, 1 % stop-loss, 2 % take-profit, no mail.
inline RuntimeSettings trade_settings() {
    RuntimeSettings settings;
    settings.api_key = API_KEY;
    settings.api_secret = API_SECRET;
    settings.symbol = "BTCUSDC";
    settings.sl_pct = 1.0;
    settings.tp_pct = 2.0;
    settings.leverage = 10.0;
    settings.margin_mode = "isolated";
    settings.auto_borrow = true;
    settings.auto_repay = true;
    settings.email_enabled = false;
    return settings;
}

// What the fake signal site serves, and when a new signal was first handed out.
class SiteBoard {
public:
    explicit SiteBoard(json initial) : _payload(std::move(initial)) {}

    Instant publish(json payload) {
        std::lock_guard lock(_mutex);
        _payload = std::move(payload);
        _published = Steady::now();
        _served.reset();
        return *_published;
    }

    testing::FakeResponse serve() {
        std::lock_guard lock(_mutex);
        if (_published && !_served) _served = Steady::now();
        return testing::FakeResponse::json_body(_payload);
    }

    std::optional<Instant> served() const {
        std::lock_guard lock(_mutex);
        return _served;
    }

private:
    mutable std::mutex _mutex;
    json _payload;
    std::optional<Instant> _published;
    std::optional<Instant> _served;
};

// The opening order of a trade from flat is the only MARKET order it sends.
inline bool is_market_order(const Hit& h) {
    return h.is("POST", "/sapi/v1/margin/order") && h.param("type") == "MARKET";
}

// The protective orders: the OCO, or the stand-alone stop-loss of the fallback.
inline bool is_protective_order(const Hit& h) {
    return h.is("POST", "/sapi/v1/margin/order/oco") ||
           (h.is("POST", "/sapi/v1/margin/order") && h.param("type") != "MARKET");
}

} // namespace pellomar::bench
