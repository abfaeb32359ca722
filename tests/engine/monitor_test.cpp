/*
 * Drives the engine's position monitor one pass at a time against a scripted exchange and a
 * hand-moved clock, then checks what the pass logged, sent, remembered and published. A pass reads
 * the settings, the price and the account, compares the reading with the remembered position, and
 * from that reports background opens and closes, repays leftover debt and replaces missing
 * stop-loss or take-profit orders. The first pass of a test therefore often serves only to set the
 * baseline that the second is compared with. Two timers matter: passes are 3 s apart and order
 * checks 12 s apart, so a test either advances the clock or resets a timer before it expects work.
 */
#include "core_fixture.hpp"

#include <map>

using namespace pellomar;
using namespace pellomar::testing;

namespace {

// A long: quote borrowed to buy base.
json long_account(double usdc_debt, double btc_free = 0.5, double usdc_free = 10.0) {
    // Each asset's list starts with borrowed, interest and free amounts. Debt is borrowed plus
    // interest, so {9.5, 0.5, 40, 0} in a later test owes 10 and has 40 free.
    return btcusdc_isolated({0, 0, btc_free, 0}, {usdc_debt, 0, usdc_free, 0});
}
// A short: base borrowed and sold.
json short_account(double btc_debt, double usdc_free = 100.0) {
    return btcusdc_isolated({btc_debt, 0, 0, 0}, {0, 0, usdc_free, 0});
}
// The monitor derives the position from debt, not from holdings: free USDC with nothing owed reads
// as flat.
json flat_account(double usdc_free = 200.0) {
    return btcusdc_isolated({}, {0, 0, usdc_free, 0});
}

// Handlers installed later for the same route replace the ones from SetUp, so a test overrides
// just the answers it cares about and keeps the rest of this working exchange.
class MonitorTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        set_settings([](RuntimeSettings& s) {
            // Both values are percentages: from an entry of 100, a long gets its stop at 99.20 and
            // its target at 101.00, a short at 100.80 and 99.00. Tests that would be disturbed by
            // these orders call no_protection().
            s.sl_pct = 0.8;
            s.tp_pct = 1.0;
        });
        price_is("100.00000000");
        isolated_is(flat_account());
        // The quantity step is 0.001 and the price step 0.01. The expected order quantities below
        // depend on this step, so changing it changes them.
        server.on_json("GET", "/api/v3/exchangeInfo", exchange_info("BTCUSDC", "0.00100000", "0.01000000"));
        // With an empty book the guard finds both protective orders missing and the residual repay
        // has no open order to wait for, so both act by default.
        open_orders_are(json::array());
        server.on_json("DELETE", "/sapi/v1/margin/openOrders", json::array());
        server.on_json("POST", "/sapi/v1/margin/borrow-repay", json{{"tranId", 100000001}});
        // The handler looks into order_failures when a request arrives, not when it is installed,
        // so reject_orders_of_type() works at any point of a test. Types without an entry are
        // accepted.
        server.on("POST", "/sapi/v1/margin/order", [this](const RecordedRequest& r) {
            std::lock_guard lock(orders_mutex);
            const auto it = order_failures.find(r.param("type"));
            if (it != order_failures.end()) return it->second;
            return FakeResponse::json_body(order_answer(r.param("side"), r.param("type")));
        });
        make_engine();
        // Arming is what lets a pass do anything, and it leaves the last action at "ARMED", which
        // later tests use as proof that a pass reported no change.
        engine->enable_trading(true);
        // Leaves a cached time offset behind, so an ordinary pass logs no time sync line. A test
        // that wants to see the sync has to reset TimeOffsetCache first.
        synced_client();
    }

    void open_orders_are(const json& list) { server.on_json("GET", "/sapi/v1/margin/openOrders", list); }
    void open_orders_fail() {
        server.on("GET", "/sapi/v1/margin/openOrders",
                  [](const RecordedRequest&) { return exchange_error(500, -1000, "An unknown error occurred."); });
    }
    // Makes the exchange refuse one order type while others still go through. The refusal stays in
    // force for the rest of the test, so retries fail as well.
    void reject_orders_of_type(const std::string& type) {
        std::lock_guard lock(orders_mutex);
        order_failures[type] = exchange_error(400, -2010, "Account has insufficient balance for requested action.");
    }

    // One monitor pass, the given seconds after the previous one.
    void pass_after(double seconds = 3.0) {
        // The default of 3 s lands exactly on the next due time, which counts as due. A smaller
        // step would make the tick return without a pass, and checks for "nothing happened" would
        // then pass for the wrong reason.
        clock->advance(seconds);
        engine->_tick_position_monitor();
    }

    // Keeps the order of arrival, so index 0 is the stop-loss and index 1 the take-profit when the
    // guard places both.
    std::vector<RecordedRequest> orders_placed() const {
        std::vector<RecordedRequest> out;
        for (const auto& r : server.requests_to("/sapi/v1/margin/order"))
            if (r.method == "POST") out.push_back(r);
        return out;
    }
    // Counts GET only, because the cancel after a background close sends DELETE to the same path
    // and must not be taken for a guard check.
    std::size_t open_order_listings() const {
        std::size_t n = 0;
        for (const auto& r : server.requests_to("/sapi/v1/margin/openOrders"))
            if (r.method == "GET") ++n;
        return n;
    }
    // Sees the isolated account alone; reads made in cross mode are not counted here. One pass can
    // read more than once, for the portfolio line or around a repay.
    std::size_t account_reads() const { return server.requests_to("/sapi/v1/margin/isolated/account").size(); }

    // With both percentages at zero the guard neither lists nor places orders, which leaves the
    // logs and requests of a pass to the part under test.
    void no_protection() {
        set_settings([](RuntimeSettings& s) {
            s.sl_pct = 0;
            s.tp_pct = 0;
        });
    }

    // Guards order_failures, which the order handler reads while serving a request and the test
    // changes through reject_orders_of_type().
    std::mutex orders_mutex;
    std::map<std::string, FakeResponse> order_failures;
};

} // namespace

// Being disarmed and being disconnected each suffice to skip a pass. A skipped tick must leave the
// due time untouched as well, otherwise the first pass after reconnecting would be delayed.
TEST_F(MonitorTest, IdlesWhileDisarmedOrDisconnected) {
    engine->enable_trading(false);
    engine->_tick_position_monitor();
    connected = false;
    engine->enable_trading(true);
    engine->_tick_position_monitor();
    EXPECT_TRUE(server.requests().empty());
    // Still the initial 0: neither idle tick has scheduled anything, so the monitor is due as soon
    // as it may run.
    EXPECT_EQ(TraderEngineTestAccess::pos_monitor_next(*engine), 0.0);

    // Back online after a long pause: the first pass runs at once.
    connected = true;
    clock->advance(60);
    engine->_tick_position_monitor();
    EXPECT_EQ(account_reads(), 1u);
    EXPECT_DOUBLE_EQ(TraderEngineTestAccess::pos_monitor_next(*engine), clock->now() + 3.0);
}

// The due time is fixed when a pass begins. Counting from its end would stretch the interval by
// however long the exchange took: here 2.5 + 3 = 5.5 s instead of 3 s.
TEST_F(MonitorTest, RunsEveryThreeSecondsCountedFromThePassStart) {
    const double start = clock->now();
    // A slow account answer: the pass ends 2.5 s after it began.
    server.on("GET", "/sapi/v1/margin/isolated/account", [this](const RecordedRequest&) {
        // Moves the clock from inside the answer, which imitates a slow reply without any real
        // waiting.
        clock->advance(2.5);
        return FakeResponse::json_body(flat_account());
    });
    engine->_tick_position_monitor();
    EXPECT_DOUBLE_EQ(TraderEngineTestAccess::pos_monitor_next(*engine), start + 3.0);

    // 0.1 s before the due time the tick returns early, so the number of account reads stays at
    // one.
    clock->set(start + 2.9);
    engine->_tick_position_monitor();
    EXPECT_EQ(account_reads(), 1u);

    // A pass whose position read fails is followed by one 3 s after its start, too.
    server.on("GET", "/sapi/v1/margin/isolated/account", [this](const RecordedRequest&) {
        clock->advance(1.0);
        return exchange_error(500, -1000, "An unknown error occurred.");
    });
    // Exactly at the due time the pass runs, so the comparison includes equality.
    clock->set(start + 3.0);
    engine->_tick_position_monitor();
    // One more read and not several: a failed read is not repeated within the pass but left to the
    // next one.
    EXPECT_EQ(account_reads(), 2u);
    EXPECT_DOUBLE_EQ(TraderEngineTestAccess::pos_monitor_next(*engine), start + 6.0);
    EXPECT_TRUE(logs.lines().empty());
}

// One settings read per pass means the whole pass works with one consistent set of values, even if
// the user changes the form meanwhile.
TEST_F(MonitorTest, ReadsTheSettingsOnceAndStopsSilentlyWithoutKeys) {
    const int before = settings_reads;
    engine->_tick_position_monitor();
    EXPECT_EQ(settings_reads, before + 1);

    // With the secret gone the pass stops before its first request, yet the settings have been
    // read and the next pass is scheduled, so the monitor keeps polling and picks up keys entered
    // later.
    set_settings([](RuntimeSettings& s) { s.api_secret.clear(); });
    server.clear_requests();
    pass_after();
    EXPECT_EQ(settings_reads, before + 2);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_DOUBLE_EQ(TraderEngineTestAccess::pos_monitor_next(*engine), clock->now() + 3.0);
}

// With no earlier reading there is nothing to compare, so a position that already existed at start
// must not be announced as just opened. It is still published and remembered in full.
TEST_F(MonitorTest, FirstPassPublishesWithoutReportingAChange) {
    TimeOffsetCache::reset(); // as after a start: the pass syncs the time first
    no_protection();
    isolated_is(long_account(200.5, 0.5, 10.0));
    engine->_tick_position_monitor();

    // Comparing the complete log proves that no line about an opened position was written beside
    // the sync message.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"⏱️ Time sync OK (cache 5m)."});
    const UiState ui = engine->get_ui_state();
    EXPECT_EQ(ui.position, "long");
    EXPECT_EQ(ui.symbol, "BTCUSDC");
    EXPECT_DOUBLE_EQ(ui.borrowed_quote, 200.5);
    EXPECT_DOUBLE_EQ(ui.free_base, 0.5);
    EXPECT_DOUBLE_EQ(ui.free_quote, 10.0);
    EXPECT_DOUBLE_EQ(ui.price, 100.0);
    // Equity is free quote plus the base valued at the price, minus quote debt and base debt: 10 +
    // 50 - 200.5 = -140.5. A negative result is published as it is.
    EXPECT_DOUBLE_EQ(ui.est_equity_quote, 10.0 + 0.5 * 100.0 - 200.5 - 0.0);
    EXPECT_EQ(ui.last_action, "ARMED");
    EXPECT_EQ(TraderEngineTestAccess::pos_last(*engine).symbol, "BTCUSDC");
    EXPECT_EQ(TraderEngineTestAccess::pos_last(*engine).pos, "long");
    EXPECT_DOUBLE_EQ(TraderEngineTestAccess::pos_last(*engine).debt_total, 200.5);
    EXPECT_DOUBLE_EQ(TraderEngineTestAccess::pos_last(*engine).borrowed_quote, 200.5);
    // The client syncs the time, then asks for the price, then for the account.
    EXPECT_EQ(server.request_lines()[0], "GET /api/v3/time");
    EXPECT_EQ(server.request_lines()[1], "GET /api/v3/ticker/price");
    EXPECT_EQ(server.request_lines()[2], "GET /sapi/v1/margin/isolated/account");
}

// Walks through flat, long and flat again. The entry is remembered between the two changes so that
// the close has something to clear.
TEST_F(MonitorTest, OpenedAndClosedInTheBackground) {
    no_protection();
    engine->_tick_position_monitor(); // flat
    isolated_is(long_account(200.5));
    pass_after();
    EXPECT_EQ(logs.starting_with("📌"),
              std::vector<std::string>{"📌 POS APERTA da DEBT (background) — LONG | debt: BTC 0.000000 USDC 200.50"});

    // Without this the later checks for an empty entry would hold even if the close never touched
    // it, since no order was filled in this test.
    TraderEngineTestAccess::remember_entry(*engine, LastEntry{"BTCUSDC", "buy", 100.0, 0.5}, settings);
    logs.clear();
    server.clear_requests();
    isolated_is(flat_account(250.0));
    pass_after();
    EXPECT_EQ(engine->get_ui_state().last_action, "CLOSE (BG)");
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "✅ POS CHIUSA (DEBT=0) — era LONG (SL/TP o manuale)",
                                "📊 AfterCloseBG Portfolio BTCUSDC — pos=FLAT price=100.00000000 | free: BTC 0.000000 "
                                "USDC 250.00 | debt: BTC 0.000000 USDC 0.00 | est_eq: 250.00 USDC",
                            }));
    // The order is part of the check: the portfolio line makes its own account read but no second
    // price request, and the open orders are cancelled last, so none are left behind by a position
    // that no longer exists.
    EXPECT_EQ(exchange_calls(), (std::vector<std::string>{
                                    "GET /api/v3/ticker/price",
                                    "GET /sapi/v1/margin/isolated/account",
                                    "GET /sapi/v1/margin/isolated/account", // the portfolio line
                                    "DELETE /sapi/v1/margin/openOrders",
                                }));
    EXPECT_EQ(server.requests_to("/sapi/v1/margin/openOrders")[0].param("isIsolated"), "TRUE");
    // A stale entry would be picked up by the guard as the stop price basis of the next position,
    // so symbol, quantity and price must all be gone.
    EXPECT_FALSE(TraderEngineTestAccess::last_entry(*engine).symbol.has_value());
    EXPECT_EQ(TraderEngineTestAccess::last_entry(*engine).qty, 0.0);
    EXPECT_EQ(TraderEngineTestAccess::last_entry(*engine).entry, 0.0);
    EXPECT_EQ(engine->get_ui_state().position, "flat");

    // The next pass compares with flat: nothing more to report.
    logs.clear();
    pass_after();
    EXPECT_TRUE(logs.lines().empty());
}

// Logging the portfolio, cancelling orders and forgetting the entry are separate steps of a close.
// A failure in one may add a warning but must not keep the others, or the new baseline, from
// happening.
TEST_F(MonitorTest, EachBackgroundCloseActionStandsOnItsOwn) {
    no_protection();
    isolated_is(short_account(0.3));
    engine->_tick_position_monitor();
    TraderEngineTestAccess::remember_entry(*engine, LastEntry{"BTCUSDC", "sell", 100.0, 0.3}, settings);
    // The reading says flat, the portfolio line's own read fails, the cancel and its fallback fail.
    server.on_sequence("GET", "/sapi/v1/margin/isolated/account",
                       {FakeResponse::json_body(flat_account()), exchange_error(500, -1000, "Internal error.")});
    server.on("DELETE", "/sapi/v1/margin/openOrders",
              [](const RecordedRequest&) { return exchange_error(400, -2011, "Unknown order sent."); });
    open_orders_fail();
    logs.clear();
    pass_after();

    EXPECT_EQ(engine->get_ui_state().last_action, "CLOSE (BG)");
    ASSERT_EQ(logs.lines().size(), 3u);
    EXPECT_EQ(logs.lines()[0], "✅ POS CHIUSA (DEBT=0) — era SHORT (SL/TP o manuale)");
    EXPECT_TRUE(logs.lines()[1].starts_with("⚠️ Portfolio log error: HTTP 500")) << logs.lines()[1];
    EXPECT_TRUE(logs.lines()[2].starts_with("⚠️ Ordini aperti non cancellati: ")) << logs.lines()[2];
    EXPECT_FALSE(TraderEngineTestAccess::last_entry(*engine).side.has_value());
    // The baseline has moved to flat despite the failures; if it had stayed at short, every
    // following pass would report the same close again.
    EXPECT_EQ(TraderEngineTestAccess::pos_last(*engine).pos, "flat");
    EXPECT_EQ(engine->get_ui_state().position, "flat");
}

// Only flat to open and open to flat, on one unchanged pair, are reported. A reversal and a change
// of pair update the baseline silently.
TEST_F(MonitorTest, ChangesThatAreNotReported) {
    no_protection();
    // Long straight to short.
    isolated_is(long_account(200.5));
    engine->_tick_position_monitor();
    isolated_is(short_account(100.0));
    pass_after();
    // Another pair in the form: a flat reading of it is no background close of the old pair's long.
    set_settings([](RuntimeSettings& s) { s.symbol = "ethusdc"; });
    isolated_is(isolated_account(json::array({isolated_row("ETHUSDC", "ETH", {}, "USDC", {0, 0, 5, 0})})));
    pass_after();
    EXPECT_EQ(TraderEngineTestAccess::pos_last(*engine).symbol, "ETHUSDC");
    EXPECT_EQ(engine->get_ui_state().symbol, "ETHUSDC");
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(engine->get_ui_state().last_action, "ARMED");

    // From the second pass on the new pair, changes are reported again.
    isolated_is(isolated_account(json::array({isolated_row("ETHUSDC", "ETH", {}, "USDC", {75, 0.25, 5, 0})})));
    // The baseline is now the flat ETHUSDC reading, so this counts as an opening. The logged debt
    // includes interest: 75 + 0.25 = 75.25.
    pass_after();
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"📌 POS APERTA da DEBT (background) — LONG | debt: ETH 0.000000 USDC 75.25"});
}

// A residue is debt that has fallen below a fifth of its former value. From 100 the limit is 20:
// 19.99 triggers the repay, exactly 20 does not.
TEST_F(MonitorTest, ResidualDebtTestIsStrict) {
    no_protection();
    struct Case {
        double after;
        bool fires;
    };
    for (const Case c : {Case{19.99, true}, Case{20.0, false}}) {
        logs.clear();
        // An empty memory makes the next pass a first reading, so both cases start from a baseline
        // of 100 and not from the previous case's leftover.
        TraderEngineTestAccess::pos_last(*engine) = LastPosition{};
        isolated_is(long_account(100.0));
        pass_after();
        isolated_is(long_account(c.after));
        server.clear_requests();
        pass_after();
        EXPECT_EQ(logs.starting_with("⚠️ Debito residuo rilevato").size(), c.fires ? 1u : 0u) << c.after;
        // One repay and not two, although both assets are considered: this long owes no BTC, and
        // an asset without debt gets no request.
        EXPECT_EQ(server.requests_to("/sapi/v1/margin/borrow-repay").size(), c.fires ? 1u : 0u) << c.after;
    }
}

// Interest can remain on either asset, so the repay covers both although only the long's quote
// debt, 100 down to 10, triggers it.
TEST_F(MonitorTest, ResidualDebtIsRepaidOnBothAssetsThenReadAgain) {
    no_protection();
    isolated_is(long_account(100.0));
    engine->_tick_position_monitor();

    // Interest left on both sides after a close; the repay clears what the account owes when it is sent (read
    // after the listing: a little more interest by then).
    server.on_sequence("GET", "/sapi/v1/margin/isolated/account",
                       {FakeResponse::json_body(btcusdc_isolated({0.001, 0.00000002, 0.2, 0}, {9.5, 0.5, 40, 0})),
                        FakeResponse::json_body(btcusdc_isolated({0.001, 0.00000003, 0.2, 0}, {9.5, 0.5, 40, 0})),
                        FakeResponse::json_body(flat_account())});
    server.clear_requests();
    const double slept_before = clock->slept();
    pass_after();

    // The logged amounts are plain sums over both assets, 0.00100002 BTC + 10 USDC = 10.00100002.
    // They are for information; the decision uses a single asset.
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "⚠️ Debito residuo rilevato — prima≈100.00000000 ora≈10.00100002 | provo REPAY",
                  "✅ Debito residuo saldato. Riparto flat.",
              }));
    const auto repays = server.requests_to("/sapi/v1/margin/borrow-repay");
    ASSERT_EQ(repays.size(), 2u);
    // The timestamp and signature differ from run to run, so they are taken from the request
    // itself. The comparison still pins every other value, the set of parameters and their order.
    EXPECT_EQ(repays[0].params(), (std::vector<std::pair<std::string, std::string>>{
                                      {"asset", "BTC"},
                                      {"amount", "0.00100003"},
                                      {"type", "REPAY"},
                                      {"isIsolated", "TRUE"},
                                      {"symbol", "BTCUSDC"},
                                      {"timestamp", repays[0].param("timestamp")},
                                      {"recvWindow", "60000"},
                                      {"signature", repays[0].param("signature")},
                                  }));
    EXPECT_EQ(repays[1].param("asset"), "USDC");
    EXPECT_EQ(repays[1].param("amount"), "10.00000000");
    // The book is listed before the debt is read again, and that second reading supplies the
    // amounts: 0.00100003 is sent, not the 0.00100002 that triggered the repay. The last read only
    // decides which closing message is logged.
    EXPECT_EQ(exchange_calls(), (std::vector<std::string>{
                                    "GET /api/v3/ticker/price",
                                    "GET /sapi/v1/margin/isolated/account",
                                    "GET /sapi/v1/margin/openOrders",
                                    "GET /sapi/v1/margin/isolated/account",
                                    "POST /sapi/v1/margin/borrow-repay",
                                    "POST /sapi/v1/margin/borrow-repay",
                                    "GET /sapi/v1/margin/isolated/account",
                                }));
    // The fake clock records the pause instead of waiting for it. The tolerance absorbs the
    // rounding of subtracting two totals.
    EXPECT_NEAR(clock->slept() - slept_before, 0.3, 1e-9);
    // The rest of the pass uses the first reading.
    EXPECT_EQ(engine->get_ui_state().position, "long");
    // The debt of the first reading becomes the baseline, although the last read showed none. The
    // published position and the memory thus describe the same moment, and the following pass
    // corrects both.
    EXPECT_DOUBLE_EQ(TraderEngineTestAccess::pos_last(*engine).debt_total, 0.00100002 + 10.0);

    // The next pass compares with the small debt: no second attempt.
    logs.clear();
    // The debt is now 10 against a remembered 10, far from a fall below a fifth, so a residue that
    // cannot be cleared does not cause a repay on every pass.
    server.on_json("GET", "/sapi/v1/margin/isolated/account",
                   btcusdc_isolated({0.001, 0.00000002, 0.2, 0}, {9.5, 0.5, 40, 0}));
    pass_after();
    EXPECT_TRUE(logs.starting_with("⚠️ Debito residuo").empty());
}

// The two repays are independent: a refusal for BTC must not stop the one for USDC. The refusal
// adds no line of its own; the user learns of it through the debt that the final read still finds.
TEST_F(MonitorTest, ResidualRepayFailuresAndLeftovers) {
    no_protection();
    isolated_is(long_account(100.0));
    engine->_tick_position_monitor();
    // The base repay fails, the quote repay is still sent; the re-read still shows debt.
    server.on("POST", "/sapi/v1/margin/borrow-repay", [](const RecordedRequest& r) {
        if (r.param("asset") == "BTC") return exchange_error(400, -3015, "Repay amount exceeds borrow amount.");
        return FakeResponse::json_body(json{{"tranId", 7}});
    });
    // The three answers serve the pass, the amounts to repay and the check afterwards. Debt falls
    // from 0.5 + 5 = 5.5 to 0.5, the number in the warning.
    server.on_sequence("GET", "/sapi/v1/margin/isolated/account",
                       {FakeResponse::json_body(btcusdc_isolated({0.5, 0, 0, 0}, {5, 0, 0, 0})),
                        FakeResponse::json_body(btcusdc_isolated({0.5, 0, 0, 0}, {5, 0, 0, 0})),
                        FakeResponse::json_body(btcusdc_isolated({0.5, 0, 0, 0}, {0, 0, 0, 0}))});
    logs.clear();
    pass_after();
    EXPECT_EQ(server.requests_to("/sapi/v1/margin/borrow-repay").size(), 2u);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "⚠️ Debito residuo rilevato — prima≈100.00000000 ora≈5.50000000 | provo REPAY",
                  "⚠️ Debito residuo ancora presente: 0.50000000",
              }));
}

// With auto_repay off the drop is still announced, but nothing is sent. The pause and the extra
// account reads belong to the repay, so they must be absent too.
TEST_F(MonitorTest, ResidualWithoutAutoRepayOnlyReports) {
    no_protection();
    set_settings([](RuntimeSettings& s) { s.auto_repay = false; });
    isolated_is(long_account(100.0));
    engine->_tick_position_monitor();
    isolated_is(long_account(1.0));
    const double slept_before = clock->slept();
    const std::size_t reads_before = account_reads();
    logs.clear();
    pass_after();
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{
                  "⚠️ Debito residuo rilevato — prima≈100.00000000 ora≈1.00000000 | provo REPAY"});
    EXPECT_TRUE(server.requests_to("/sapi/v1/margin/borrow-repay").empty());
    // Just the reading of the pass itself; a second one would mean the repay branch had been
    // entered.
    EXPECT_EQ(account_reads(), reads_before + 1);
    EXPECT_EQ(clock->slept(), slept_before);
}

// An open order may still be working on the position, so a fall from 100 to 1 is left alone,
// without even a message, as long as the book is not empty.
TEST_F(MonitorTest, ResidualWaitsWhileOrdersAreOpen) {
    no_protection();
    isolated_is(long_account(100.0));
    engine->_tick_position_monitor();
    open_orders_are(json::array({open_order("SELL", "LIMIT")}));
    isolated_is(long_account(1.0));
    logs.clear();
    pass_after();
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_TRUE(server.requests_to("/sapi/v1/margin/borrow-repay").empty());
}

// Only the debt the same position borrowed compares: the quote of a long, the base of a short, on the same
// pair. A flip or a pair change brings a new loan, which must not be repaid as a residue.
TEST_F(MonitorTest, ResidualComparesTheSameAssetOfTheSamePosition) {
    no_protection();
    const struct {
        std::string name;
        // The fields are symbol, position, total debt, base debt and quote debt; 110 in the last
        // case is 10 + 100.
        LastPosition before;
        json now;
        bool fires;
    } cases[] = {
        {"long shrinks", {"BTCUSDC", "long", 100.0, 0.0, 100.0}, long_account(10.0), true},
        {"short shrinks", {"BTCUSDC", "short", 1.0, 1.0, 0.0}, short_account(0.1), true},
        {"another pair before", {"ETHUSDC", "long", 100.0, 0.0, 100.0}, long_account(10.0), false},
        {"long became short", {"BTCUSDC", "long", 447.5, 0.0, 447.5}, short_account(0.09), false},
        {"short became long", {"BTCUSDC", "short", 1.0, 1.0, 0.0}, long_account(0.1), false},
        // A long that also owes base: only its quote debt counts, and that did not shrink.
        {"other asset shrank",
         {"BTCUSDC", "long", 110.0, 10.0, 100.0},
         btcusdc_isolated({0.5, 0, 0.5, 0}, {100.0, 0, 10.0, 0}),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        server.clear_requests();
        // Plants the earlier reading directly, so each case needs one pass and can start from
        // combinations that the previous case would not leave behind.
        TraderEngineTestAccess::remember_position(*engine, c.before, settings);
        isolated_is(c.now);
        pass_after();
        EXPECT_EQ(logs.starting_with("⚠️ Debito residuo rilevato").size(), c.fires ? 1u : 0u);
        EXPECT_EQ(server.requests_to("/sapi/v1/margin/borrow-repay").empty(), !c.fires);
    }
}

TEST_F(MonitorTest, GuardPlacesMissingOrdersForALong) {
    TraderEngineTestAccess::remember_entry(*engine, LastEntry{"BTCUSDC", "buy", 100.0, 0.0012345}, settings);
    isolated_is(long_account(50.0));
    engine->_tick_position_monitor();

    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"🛡️ SL mancante → riposiziono", "🎯 TP mancante → riposiziono"}));
    const auto orders = orders_placed();
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0].params(), (std::vector<std::pair<std::string, std::string>>{
                                      {"symbol", "BTCUSDC"},
                                      {"side", "SELL"},
                                      {"type", "STOP_LOSS_LIMIT"},
                                      {"timeInForce", "GTC"},
                                      {"quantity", "0.00100000"}, // floored to the 0.001 step
                                      {"price", "99.20000000"},
                                      {"stopPrice", "99.20000000"},
                                      {"sideEffectType", "AUTO_REPAY"},
                                      {"isIsolated", "TRUE"},
                                      {"timestamp", orders[0].param("timestamp")},
                                      {"recvWindow", "60000"},
                                      {"signature", orders[0].param("signature")},
                                  }));
    EXPECT_EQ(orders[1].param("type"), "TAKE_PROFIT_LIMIT");
    EXPECT_EQ(orders[1].param("side"), "SELL");
    EXPECT_EQ(orders[1].param("quantity"), "0.00100000");
    EXPECT_EQ(orders[1].param("price"), "101.00000000");
    EXPECT_EQ(orders[1].param("stopPrice"), "101.00000000");
    // A check that placed orders also waits 12 s for the next one, four monitor passes later.
    EXPECT_DOUBLE_EQ(TraderEngineTestAccess::guard_next(*engine), clock->now() + 12.0);
    // The flags describe what was found before placing.
    EXPECT_FALSE(engine->get_ui_state().have_sl);
    EXPECT_FALSE(engine->get_ui_state().have_tp);
}

// A short closes by buying, so the stop lies above the entry and the target below. Cross mode and
// disabled auto-repay change only the request parameters, not the price arithmetic.
TEST_F(MonitorTest, GuardPricesForAShortWithCrossMargin) {
    set_settings([](RuntimeSettings& s) {
        s.margin_mode = "cross";
        s.auto_repay = false;
    });
    TraderEngineTestAccess::remember_entry(*engine, LastEntry{"BTCUSDC", "sell", 100.0, 0.25}, settings);
    cross_is(cross_account(json::array({cross_row("BTC", {0.25, 0, 0, 0}), cross_row("USDC", {0, 0, 125, 0})})));
    engine->_tick_position_monitor();
    const auto orders = orders_placed();
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0].param("side"), "BUY");
    EXPECT_EQ(orders[0].param("price"), "100.80000000");
    EXPECT_EQ(orders[1].param("price"), "99.00000000");
    // The 0.25 owed, grossed up for the fee and rounded up to the step of 0.001, and one step more.
    EXPECT_EQ(orders[0].param("quantity"), "0.25200000");
    EXPECT_EQ(orders[0].param("sideEffectType"), "NO_SIDE_EFFECT");
    // An empty string here stands for an absent parameter: a cross order leaves isIsolated out,
    // while the listing checked next sends it as FALSE.
    EXPECT_EQ(orders[0].param("isIsolated"), "");
    EXPECT_EQ(server.requests_to("/sapi/v1/margin/openOrders")[0].param("isIsolated"), "FALSE");
}

// Without a stored entry the current price of 100 is the basis. A long without a stored quantity
// uses its free base, while a short is always sized by its debt, because buying less would leave
// part of the loan open.
TEST_F(MonitorTest, GuardQuantityAndEntryFallbacks) {
    struct Case {
        std::string label;
        json account;
        LastEntry entry;
        std::string quantity;
        std::string sl_price;
    };
    const std::vector<Case> cases = {
        {"long: free base x 0.999 floored", long_account(50.0, 0.5), LastEntry{}, "0.49900000", "99.20000000"},
        {"short: what clears the debt", short_account(0.3), LastEntry{}, "0.30200000", "100.80000000"},
        {"stored entry price, the quantity from the debt", short_account(0.0123),
         LastEntry{"BTCUSDC", "sell", 200.0, 0.0}, "0.01400000", "201.60000000"},
        {"a larger opening fill does not size a short", short_account(0.0123), LastEntry{"BTCUSDC", "sell", 200.0, 0.5},
         "0.01400000", "201.60000000"},
    };
    for (const auto& c : cases) {
        // Makes the guard due at once; the 3 s between cases would otherwise fall inside its 12 s
        // interval and no order would be placed.
        TraderEngineTestAccess::guard_next(*engine) = 0.0;
        TraderEngineTestAccess::pos_last(*engine) = LastPosition{}; // keeps the residual-debt repay out of the way
        TraderEngineTestAccess::remember_entry(*engine, c.entry, settings);
        isolated_is(c.account);
        server.clear_requests();
        pass_after();
        const auto orders = orders_placed();
        ASSERT_FALSE(orders.empty()) << c.label;
        EXPECT_EQ(orders[0].param("quantity"), c.quantity) << c.label;
        EXPECT_EQ(orders[0].param("price"), c.sl_price) << c.label;
    }

    // A stored negative entry stays negative: nothing is placed.
    TraderEngineTestAccess::guard_next(*engine) = 0.0;
    // Only a missing entry falls back to the market price. A negative one is kept, yields no
    // usable stop price, and ends the check after the listing.
    TraderEngineTestAccess::remember_entry(*engine, LastEntry{"BTCUSDC", "buy", -5.0, 0.1}, settings);
    isolated_is(long_account(50.0));
    server.clear_requests();
    pass_after();
    EXPECT_TRUE(orders_placed().empty());
    EXPECT_EQ(open_order_listings(), 1u);
    EXPECT_TRUE(server.requests_to("/api/v3/exchangeInfo").empty());

    // No entry and no price: nothing is placed either.
    TraderEngineTestAccess::guard_next(*engine) = 0.0;
    TraderEngineTestAccess::last_entry(*engine) = LastEntry{};
    // The price request fails while the account can still be read, so the pass continues with a
    // price of 0 instead of stopping.
    server.on("GET", "/api/v3/ticker/price",
              [](const RecordedRequest&) { return exchange_error(400, -1121, "Invalid symbol."); });
    server.clear_requests();
    pass_after();
    EXPECT_TRUE(orders_placed().empty());
    EXPECT_EQ(engine->get_ui_state().price, 0.0);
    // Without a price the equity is reported as 0, not as the misleading 10 - 50 = -40 that the
    // formula would give with the base valued at nothing.
    EXPECT_EQ(engine->get_ui_state().est_equity_quote, 0.0);
}

// Protection counts only if it would close the position, so for a long just the sells matter. Side
// and type are matched regardless of case, and plain limit sells count as a take-profit because
// they close at a target too.
TEST_F(MonitorTest, GuardRecognisesOrdersOnTheClosingSideOnly) {
    struct Case {
        std::string label;
        json orders;
        bool have_sl, have_tp;
    };
    const std::vector<Case> cases = {
        {"OCO legs", json::array({open_order("SELL", "STOP_LOSS_LIMIT"), open_order("SELL", "LIMIT_MAKER")}), true,
         true},
        {"plain stop-loss and take-profit",
         json::array({open_order("sell", "stop_loss"), open_order("SELL", "TAKE_PROFIT_LIMIT")}), true, true},
        {"limit order", json::array({open_order("SELL", "LIMIT")}), false, true},
        {"opening side counts for nothing",
         json::array({open_order("BUY", "STOP_LOSS_LIMIT"), open_order("BUY", "LIMIT_MAKER")}), false, false},
        {"unknown types and odd elements", json::array({open_order("SELL", "MARKET"), "x", 5, json{{"type", "LIMIT"}}}),
         false, false},
    };
    isolated_is(long_account(50.0));
    for (const auto& c : cases) {
        TraderEngineTestAccess::guard_next(*engine) = 0.0;
        // The fake book is fixed, so orders placed in one case do not appear in the next listing
        // and every case begins with exactly its own list.
        open_orders_are(c.orders);
        server.clear_requests();
        pass_after();
        const UiState ui = engine->get_ui_state();
        EXPECT_EQ(ui.have_sl, c.have_sl) << c.label;
        EXPECT_EQ(ui.have_tp, c.have_tp) << c.label;
        std::vector<std::string> placed;
        for (const auto& o : orders_placed())
            placed.push_back(o.param("type"));
        // The stop-loss comes first in the expectation because the guard places it first. An order
        // that already exists must not be doubled.
        std::vector<std::string> expected;
        if (!c.have_sl) expected.push_back("STOP_LOSS_LIMIT");
        if (!c.have_tp) expected.push_back("TAKE_PROFIT_LIMIT");
        EXPECT_EQ(placed, expected) << c.label;
        // Orders that fit the position (0.3 of the 0.5 BTC held) stay on the book.
        for (const auto& r : server.requests())
            EXPECT_NE(r.method, "DELETE") << c.label;
    }
}

// A failed listing is no empty book: neither the guard nor the residual repay acts on it, each says so once,
// and the next pass that can list the book does what was put off.
TEST_F(MonitorTest, AFailedListingPlacesAndRepaysNothingAndIsSaidOnce) {
    // The baseline is a debt of 100 with both protective orders in place, so the published flags
    // are true before the listing starts to fail.
    isolated_is(long_account(100.0));
    open_orders_are(json::array({open_order("SELL", "STOP_LOSS_LIMIT"), open_order("SELL", "LIMIT_MAKER")}));
    engine->_tick_position_monitor();
    ASSERT_TRUE(orders_placed().empty());

    // Most of the loan was repaid by hand; the book cannot be listed for a while.
    isolated_is(long_account(5.0));
    open_orders_fail();
    logs.clear();
    server.clear_requests();
    // The first check ran at 0 s, so these passes at 3 to 27 s include the ones at 12 and 24 s.
    // The residual repay is tried on each of the nine, yet both warnings may appear only once.
    for (int i = 0; i < 9; ++i)
        pass_after(); // 27 s: the guard checks twice
    const std::string failure =
        "HTTP 500 /sapi/v1/margin/openOrders -> {\"code\":-1000,\"msg\":\"An unknown error occurred.\"}";
    // The repay warning comes first because its attempt starts at 3 s, while the guard is not due
    // until 12 s.
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"⚠️ Ordini aperti non letti, REPAY rimandato: " + failure,
                                        "⚠️ Ordini aperti non letti, SL/TP non controllati: " + failure}));
    EXPECT_TRUE(orders_placed().empty());
    EXPECT_TRUE(server.requests_to("/sapi/v1/margin/borrow-repay").empty());
    EXPECT_TRUE(server.requests_to("/api/v3/exchangeInfo").empty());
    // What the window shows of the orders stays as last seen.
    EXPECT_TRUE(engine->get_ui_state().have_sl);
    EXPECT_TRUE(engine->get_ui_state().have_tp);

    // The book is readable again and empty: the residue put off is repaid, measured from before the drop.
    open_orders_are(json::array());
    logs.clear();
    pass_after();
    EXPECT_EQ(logs.starting_with("⚠️ Debito residuo rilevato"),
              std::vector<std::string>{
                  "⚠️ Debito residuo rilevato — prima≈100.00000000 ora≈5.00000000 | provo REPAY"});
    ASSERT_EQ(server.requests_to("/sapi/v1/margin/borrow-repay").size(), 1u);
    EXPECT_EQ(server.requests_to("/sapi/v1/margin/borrow-repay")[0].param("amount"), "5.00000000");
}

// Either condition alone keeps the guard from listing the book. Setting the flags to true
// beforehand shows that a skipped check leaves them alone, since nothing new is known about the
// orders.
TEST_F(MonitorTest, GuardStaysAwayWhenBothPercentagesAreZeroOrFlat) {
    TraderEngineTestAccess::change_ui_state(*engine, [](UiState& ui) {
        ui.have_sl = true;
        ui.have_tp = true;
    });
    no_protection();
    isolated_is(long_account(50.0));
    engine->_tick_position_monitor();
    // Flat with protection on: no check either.
    set_settings([](RuntimeSettings& s) { s.sl_pct = 0.8; });
    isolated_is(flat_account());
    pass_after();

    // The second pass sees a close and cancels open orders, but that request is a DELETE and does
    // not count as a listing.
    EXPECT_EQ(open_order_listings(), 0u);
    EXPECT_TRUE(orders_placed().empty());
    EXPECT_TRUE(engine->get_ui_state().have_sl);
    EXPECT_TRUE(engine->get_ui_state().have_tp);
    // The timer has not been started either, so the guard will act on the very first pass that
    // finds a position with protection switched on.
    EXPECT_EQ(TraderEngineTestAccess::guard_next(*engine), 0.0);
}

// A failed placement ends the check, so the take-profit is not attempted until the stop-loss has
// been accepted. The 12 s run on regardless, which keeps a permanent refusal from being repeated
// every 3 s.
TEST_F(MonitorTest, RejectedStopLossIsRetriedEveryTwelveSecondsAndHoldsBackTheTakeProfit) {
    reject_orders_of_type("STOP_LOSS_LIMIT");
    isolated_is(long_account(50.0));
    engine->_tick_position_monitor();
    for (int i = 0; i < 8; ++i)
        pass_after();                                                 // 24 s in 3 s steps
    // The message is written before the order is sent, so its count equals the number of attempts,
    // refused ones included.
    EXPECT_EQ(logs.count("🛡️ SL mancante → riposiziono"), 3u); // at 0, 12 and 24 s
    EXPECT_EQ(logs.count("🎯 TP mancante → riposiziono"), 0u);
    EXPECT_EQ(open_order_listings(), 3u);
    for (const auto& o : orders_placed())
        EXPECT_EQ(o.param("type"), "STOP_LOSS_LIMIT");
    // The pass went on after the failed guard.
    EXPECT_EQ(engine->get_ui_state().position, "long");
}

// A step size of the wrong JSON type makes reading the filters fail. The failure stays inside the
// guard: the rest of the pass still publishes and remembers the position.
TEST_F(MonitorTest, GuardAnswersOfTheWrongKindEndTheCheckQuietly) {
    isolated_is(long_account(50.0));
    json bad = exchange_info("BTCUSDC", "0.00100000", "0.01000000");
    bad["symbols"][0]["filters"][1]["stepSize"] = json::array({"0.001"});
    server.on_json("GET", "/api/v3/exchangeInfo", bad);
    engine->_tick_position_monitor();
    EXPECT_TRUE(orders_placed().empty());
    // The filters are read before the missing stop-loss is announced, so a check that fails there
    // leaves no promise of an order in the log.
    EXPECT_TRUE(logs.starting_with("🛡️").empty());
    EXPECT_EQ(engine->get_ui_state().position, "long");
    EXPECT_EQ(TraderEngineTestAccess::pos_last(*engine).pos, "long");
}

// A symbol without filters has no steps to round to. The values are then only formatted to 8
// decimals: 0.123456789 becomes 0.12345679, and the stop 123.456789 x 0.992 becomes 122.46913469.
TEST_F(MonitorTest, GuardWithoutFiltersLeavesQuantityAndPriceUnrounded) {
    server.on_json("GET", "/api/v3/exchangeInfo",
                   json{{"symbols", json::array({json{{"symbol", "BTCUSDC"}, {"filters", json::array()}}})}});
    TraderEngineTestAccess::remember_entry(*engine, LastEntry{"BTCUSDC", "buy", 123.456789, 0.123456789}, settings);
    isolated_is(long_account(50.0));
    engine->_tick_position_monitor();
    const auto orders = orders_placed();
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0].param("quantity"), "0.12345679");
    EXPECT_EQ(orders[0].param("price"), fixed(123.456789 * (1 - 0.008), 8));
}

// The price is fetched before the account, so a new price may already be known when the read
// fails. Publishing it alone would pair it with an old position, hence the pass drops everything
// and keeps the memory for the next comparison.
TEST_F(MonitorTest, FailedPositionReadPublishesNothing) {
    isolated_is(long_account(50.0));
    engine->_tick_position_monitor();
    const UiState before = engine->get_ui_state();
    server.on("GET", "/sapi/v1/margin/isolated/account",
              [](const RecordedRequest&) { return exchange_error(500, -1000, "Internal error."); });
    // Differs from the earlier 100 so that a price published by the failed pass would be noticed.
    price_is("120.00000000");
    logs.clear();
    pass_after();
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(engine->get_ui_state().price, before.price);
    EXPECT_EQ(TraderEngineTestAccess::pos_last(*engine).pos, "long");
    EXPECT_DOUBLE_EQ(TraderEngineTestAccess::pos_last(*engine).debt_total, 50.0);
}

// One thread runs passes while this one copies the status. The two accounts differ in nearly every
// field, so a copy taken halfway through an update would match neither.
TEST_F(MonitorTest, AStatusCopyNeverMixesTwoPasses) {
    no_protection();
    // Every pass reads alternately one of two accounts; each copy must show one of them whole.
    auto flip = std::make_shared<std::atomic<int>>(0);
    server.on("GET", "/sapi/v1/margin/isolated/account", [flip](const RecordedRequest&) {
        return FakeResponse::json_body((*flip)++ % 2 == 0 ? long_account(100.0, 2.0, 30.0) : short_account(50.0, 7.0));
    });
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i)
            pass_after();
        done = true;
    });
    long long mixed = 0;
    long long copies = 0;
    while (!done) {
        const UiState ui = engine->get_ui_state();
        ++copies;
        // Copies taken before the first pass has published show the starting state and are not
        // counted as mixed.
        const bool initial = ui.position == "unknown" && ui.free_quote == 0.0 && ui.borrowed_quote == 0.0;
        // Exact comparison works because these values are whole numbers that a double holds
        // precisely; the equity is 30 + 200 - 100 = 130 here and 7 - 5000 = -4993 for the short.
        const bool as_long = ui.position == "long" && ui.borrowed_quote == 100.0 && ui.borrowed_base == 0.0 &&
                             ui.free_base == 2.0 && ui.free_quote == 30.0 && ui.price == 100.0 &&
                             ui.est_equity_quote == 30.0 + 2.0 * 100.0 - 100.0 - 0.0;
        const bool as_short = ui.position == "short" && ui.borrowed_quote == 0.0 && ui.borrowed_base == 50.0 &&
                              ui.free_base == 0.0 && ui.free_quote == 7.0 && ui.price == 100.0 &&
                              ui.est_equity_quote == 7.0 + 0.0 - 0.0 - 50.0 * 100.0;
        if (!initial && !as_long && !as_short) ++mixed;
    }
    worker.join();
    EXPECT_EQ(mixed, 0) << "of " << copies << " copies";
    // Long and short alternate without ever being flat, so no pass reports a close or makes the
    // extra read for the portfolio line: 200 passes, 200 reads. It also proves that every tick
    // really ran.
    EXPECT_EQ(flip->load(), 200);
}
