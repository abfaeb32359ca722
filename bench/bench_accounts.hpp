#pragma once

#include "bench_support.hpp"
#include "support/fake_margin_exchange.hpp"

#include <string>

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
