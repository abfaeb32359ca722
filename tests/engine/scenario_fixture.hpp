#pragma once

// Scenarios against the stateful fake exchange as a user would meet it: fees on every fill, the exchange's
// minimum order value, interest by the hour, resting orders that fill when the market reaches them.

#include "trade_fixture.hpp"

#include <string>
#include <vector>

namespace pellomar::testing {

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
