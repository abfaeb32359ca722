#pragma once

// Scenarios against the stateful fake exchange as a user would meet it: fees on every fill, the exchange's
// minimum order value, interest by the hour, resting orders that fill when the market reaches them.

#include "trade_fixture.hpp"

#include <string>
#include <vector>

namespace pellomar::testing {

// A failure of the exchange's own (HTTP 500): no refusal, and nothing says whether the request was carried out.
inline const FakeResponse kServerError = FakeMarginExchange::error(-1000, "An unknown error occurred.", 500);

// BTCUSDC at 50000 with borrowing limits of 0.1 BTC and 500 USDC (9 % kept back), stop-loss 0.8 % and
// take-profit 1.2 %, a 0.1 % fee on every fill, a minimum order of 5 USDC and interest on what is borrowed.
class ScenarioTest : public TradeFixture {
protected:
    void SetUp() override {
        TradeFixture::SetUp();
        btcusdc_at_50000();
        exchange.set_commission_rate(0.001);
        exchange.set_min_notional(5.0);
        exchange.set_interest_rate(0.00001);
        settings.sl_pct = 0.8;
        settings.tp_pct = 1.2;
        engine->enable_trading(true);
    }

    FakeAccount account() const {
        return settings.margin_mode == "isolated" ? FakeAccount::isolated : FakeAccount::cross;
    }
    FakeAsset held(const std::string& asset) const { return exchange.asset(asset, account()); }
    double owed(const std::string& asset) const { return held(asset).borrowed + held(asset).interest; }

    // One monitor pass, far enough after the previous one for a protective-order check.
    void monitor_pass() {
        clock->advance(12.0);
        engine->_tick_position_monitor();
    }

    // A long that owes 100 USDC beside `btc_held` is watched without protective orders; then most of the loan is
    // repaid, and 4 USDC are left: a residue of it.
    void watch_a_long_left_with_a_residue(double btc_held) {
        settings.sl_pct = 0.0;
        settings.tp_pct = 0.0;
        exchange.set_asset("BTC", {.free = btc_held}, account());
        exchange.set_asset("USDC", {.free = 2'000.0, .borrowed = 100.0}, account());
        monitor_pass();
        exchange.set_asset("USDC", {.free = 2'000.0, .borrowed = 4.0}, account());
        exchange.clear_requests();
        clear_logs();
    }

    void stop_and_start() {
        engine->enable_trading(false);
        engine->enable_trading(true);
    }

    // The route the account of the margin mode set is read from.
    const std::string& account_route() const {
        return settings.margin_mode == "isolated" ? routes::kAccount : routes::kCrossAccount;
    }

    // Accepts only the n-th request it is asked about (1: the first).
    static FakeMarginExchange::Match nth(int n) {
        return [n, seen = 0](const RecordedRequest&) mutable { return ++seen == n; };
    }

    // The requests made with `method` to `path`.
    std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const {
        std::vector<RecordedRequest> out;
        for (const RecordedRequest& r : exchange.requests_to(path))
            if (r.method == method) out.push_back(r);
        return out;
    }

    // Repays sent, as "ASSET amount".
    std::vector<std::string> repays() const {
        std::vector<std::string> out;
        for (const RecordedRequest& r : posts_to(routes::kRepay))
            if (r.param("type") == "REPAY") out.push_back(r.param("asset") + " " + r.param("amount"));
        return out;
    }

    std::vector<std::string> book() const {
        std::vector<std::string> out;
        for (const FakeOrder& order : exchange.open_orders(account()))
            out.push_back(order.side + " " + order.type + " " + order.quantity);
        return out;
    }

    // The MARKET orders sent, as "SIDE quantity".
    std::vector<std::string> market_orders() const {
        std::vector<std::string> out;
        for (const RecordedRequest& r : posts_to(routes::kOrder))
            if (r.param("type") == "MARKET") out.push_back(r.param("side") + " " + r.param("quantity"));
        return out;
    }

    std::vector<std::string> protective_posts() const {
        std::vector<std::string> out;
        for (const RecordedRequest& r : posts_to(routes::kOrder))
            if (r.param("type") != "MARKET") out.push_back(r.param("side") + " " + r.param("type"));
        for (const RecordedRequest& r : posts_to(routes::kOco))
            out.push_back(r.param("side") + " OCO");
        return out;
    }
};

} // namespace pellomar::testing
