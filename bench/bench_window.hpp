#pragma once

#include "bench_accounts.hpp"
#include "desktop/app.hpp"
#include "support/app_probe.hpp"

namespace pellomar::bench {

// Fills the window's form with the bench account and the trade form of `trade_settings`, then presses
// START, as a user would before leaving the window to trade.
inline void start_trading_with_bench_form(App& app) {
    testing::probe(app).api_key_var().set(API_KEY);
    testing::probe(app).api_secret_var().set(API_SECRET);
    testing::probe(app).symbol_var().set("BTCUSDC");
    testing::probe(app).sl_pct_var().set("1");
    testing::probe(app).tp_pct_var().set("2");
    testing::probe(app).leverage_var().set("10");
    testing::probe(app).margin_mode_var().set("isolated");
    testing::probe(app).auto_borrow_var().set(true);
    testing::probe(app).auto_repay_var().set(true);
    testing::probe(app).email_enabled_var().set(false);
    app._start_trading();
}

} // namespace pellomar::bench
