// Every opened position ends up protected, or the log says why not. These scenarios run the trade and the
// monitor against the fake exchange with its fees and locked funds, the way the real exchange answers.
#include "common/number_text.hpp"
#include "support/smtp_peer.hpp"
#include "trade_fixture.hpp"

#include <gmock/gmock.h>

#include <functional>

using namespace pellomar;
using namespace pellomar::testing::routes;
using pellomar::testing::FakeAccount;
using pellomar::testing::FakeAsset;
using pellomar::testing::FakeMarginExchange;
using pellomar::testing::FakeOrder;
using pellomar::testing::FakeResponse;
using pellomar::testing::RecordedRequest;
using pellomar::testing::TradeFixture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

const std::string kInsufficient = "{\"code\":-2010,\"msg\":\"Account has insufficient balance for requested action.\"}";

// BTCUSDC at 50000 with borrowing limits of 0.1 BTC and 500 USDC (9 % kept back), stop-loss 0.8 % and
// take-profit 1.2 %, and an exchange that keeps 0.1 % of what every market order receives.
class ProtectionTest : public TradeFixture {
protected:
    void SetUp() override {
        TradeFixture::SetUp();
        btcusdc_at_50000();
        exchange.set_commission_rate(0.001);
        settings.sl_pct = 0.8;
        settings.tp_pct = 1.2;
        engine->enable_trading(true);
        clear_logs();
    }

    // One monitor pass, far enough after the previous one for a protective-order check.
    void guard_pass() {
        clock->advance(12.0);
        engine->_tick_position_monitor();
    }

    void cancel_all() {
        engine->_new_client(settings.api_key, settings.api_secret).cancel_open_orders("BTCUSDC", true);
    }

    std::vector<std::string> book() const {
        std::vector<std::string> out;
        for (const FakeOrder& order : exchange.open_orders())
            out.push_back(order.side + " " + order.type + " " + order.quantity);
        return out;
    }

    // A protective order the exchange refuses whatever it is sent, as when the balance is short.
    void refuse_protective_orders() {
        exchange.script("POST", kOco,
                        FakeMarginExchange::error(-2010, "Account has insufficient balance for "
                                                         "requested action."));
        exchange.script("POST", kOrder,
                        FakeMarginExchange::error(-2010, "Account has insufficient balance for requested action."), -1,
                        [](const RecordedRequest& r) { return r.param("type") != "MARKET"; });
    }
};

// 1000 USDC and 447.5 borrowed buy 0.02895 BTC; the exchange keeps 0.00002895 of it. Orders for the whole
// 0.02895 would sell base the account does not have.
TEST_F(ProtectionTest, ABuyPayingItsFeeInBaseEndsProtectedByTheTradeAndByTheMonitor) {
    exchange.set_asset("USDC", {.free = 1000.0});
    engine->_execute_trade("BTCUSDC", "buy");

    EXPECT_DOUBLE_EQ(exchange.asset("BTC").free + exchange.asset("BTC").locked, 0.02892105);
    ASSERT_EQ(posts_to(kOco).size(), 1u) << ::testing::PrintToString(logs());
    EXPECT_EQ(posts_to(kOco)[0].param("quantity"), "0.02892000");
    EXPECT_EQ(logs().back(), "🛡️🎯 OCO SL/TP: SL=49600.00000000 TP=50600.00000000");
    EXPECT_THAT(book(), ElementsAre("SELL STOP_LOSS_LIMIT 0.02892000", "SELL LIMIT_MAKER 0.02892000"));
    EXPECT_THAT(logs(), Not(Contains(StartsWith("❌"))));
    EXPECT_DOUBLE_EQ(TraderEngineTestAccess::last_entry(*engine).base_commission, 0.00002895);

    // The monitor sees both legs and places nothing.
    clear_logs();
    guard_pass();
    EXPECT_TRUE(logs().empty()) << ::testing::PrintToString(logs());
    EXPECT_TRUE(engine->get_ui_state().have_sl && engine->get_ui_state().have_tp);

    // Once the orders are gone the monitor re-places the stop-loss for what the account holds. The
    // take-profit beside it finds the base locked, and says so.
    cancel_all();
    exchange.clear_requests();
    clear_logs();
    guard_pass();
    EXPECT_THAT(book(), ElementsAre("SELL STOP_LOSS_LIMIT 0.02892000"));
    EXPECT_THAT(logs(), ElementsAre("🛡️ SL mancante → riposiziono", "🎯 TP mancante → riposiziono",
                                    "❌ TP FAIL: HTTP 400 " + kOrder + " -> " + kInsufficient));
}

// The OCO and both separate orders are refused: one line for each refusal, and the mail says that nothing
// protects the position.
TEST_F(ProtectionTest, EveryRefusedProtectiveOrderLeavesALineAndTheMailSaysSo) {
    pellomar::testing::SmtpPeer peer;
    mail_through(peer);
    exchange.set_asset("USDC", {.free = 1000.0});
    refuse_protective_orders();

    engine->_execute_trade("BTCUSDC", "buy");
    const auto lines = logs();
    const std::string refused = "HTTP 400 " + kOrder + " -> " + kInsufficient;
    ASSERT_GE(lines.size(), 6u);
    EXPECT_THAT(std::vector<std::string>(lines.end() - 6, lines.end()),
                ElementsAre("❌ OCO SL/TP FAIL: HTTP 400 " + kOco + " -> " + kInsufficient, "🛡️ SL: 49600.00000000",
                            "❌ SL FAIL: " + refused, "🎯 TP: 50600.00000000", "❌ TP FAIL: " + refused,
                            "📧 Email inviata."));
    EXPECT_THAT(book(), IsEmpty());

    ASSERT_TRUE(peer.wait_until_disconnected());
    const auto messages = peer.messages();
    ASSERT_EQ(messages.size(), 1u);
    const std::string body = messages[0].body;
    EXPECT_THAT(body, StartsWith("Azione eseguita: BUY BTCUSDC\norderId: 1001\nUTC: "));
    EXPECT_TRUE(body.ends_with("+00:00\n⚠️ Nessun ordine SL/TP attivo: posizione non protetta.\n")) << body;
}

// The monitor re-tries a refused order at every check; the reason is written once per position and reason.
// An order the exchange would refuse for its size is not sent at all, and that is said once too.
TEST_F(ProtectionTest, TheMonitorSaysARepeatedRefusalOncePerPositionAndReason) {
    settings.tp_pct = 0.0;
    const LastEntry bought{"BTCUSDC", "buy", 50'000.0, 0.05};
    const std::string triggers =
        "❌ SL FAIL: HTTP 400 " + kOrder + " -> {\"code\":-2010,\"msg\":\"Order would trigger immediately.\"}";
    const std::string no_asset =
        "❌ SL FAIL: HTTP 400 " + kOrder + " -> {\"code\":-3045,\"msg\":\"The system does not have enough asset now.\"}";
    const std::string too_small =
        "⚠️ Posizione troppo piccola da proteggere, SL non inviato: qty 0.05000000 < minQty "
        "0.10000000";
    const auto long_held = [&] {
        exchange.set_asset("BTC", {.free = 0.05});
        exchange.set_asset("USDC", {.borrowed = 1000.0});
    };
    const struct {
        std::string name;
        std::function<void()> change;
        std::vector<std::string> failure_lines; // written by this check
        bool sent;                              // a stop-loss went to the exchange
    } steps[] = {
        // The price fell below the stop-loss of 49600: the exchange refuses it at every check.
        {"refused", [&] { exchange.set_price(49'000.0); }, {triggers}, true},
        {"refused again", [] {}, {}, true},
        {"same reason at another price", [&] { exchange.set_price(48'000.0); }, {}, true},
        {"another reason",
         [&] {
             exchange.script("POST", kOrder,
                             FakeMarginExchange::error(-3045, "The system does not have enough asset now."), 1);
         },
         {no_asset},
         true},
        // Reasons that take turns are each said once.
        {"first reason back", [] {}, {}, true},
        // Below the exchange's minimum quantity: nothing is sent, and that is said once.
        {"too small", [&] { exchange.set_filters("0.00001000", "0.01000000", "0.10000000"); }, {too_small}, false},
        {"still too small", [] {}, {}, false},
        {"big enough again", [&] { exchange.set_filters("0.00001000", "0.01000000", "0.00001000"); }, {}, true},
        // Closed, then a new long opened elsewhere at the same entry: its refusal is news.
        {"closed",
         [&] {
             exchange.set_asset("BTC", {});
             exchange.set_asset("USDC", {.free = 1000.0});
         },
         {},
         false},
        {"a new long",
         [&] {
             long_held();
             TraderEngineTestAccess::remember_entry(*engine, bought, settings);
         },
         {triggers},
         true},
    };
    long_held();
    TraderEngineTestAccess::remember_entry(*engine, bought, settings);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        clear_logs();
        exchange.clear_requests();
        step.change();
        guard_pass();
        std::vector<std::string> failures = lines_starting("❌");
        for (const auto& line : lines_starting("⚠️ Posizione troppo piccola"))
            failures.push_back(line);
        EXPECT_EQ(failures, step.failure_lines);
        EXPECT_EQ(lines_starting("🛡️ SL mancante → riposiziono").size(), step.sent ? 1u : 0u);
        EXPECT_EQ(posts_to(kOrder).size(), step.sent ? 1u : 0u);
    }
}

// After a flip whose open went unanswered, or with an entry of another pair or direction, the guard sizes and
// prices from the position the account shows, never from the previous trade's numbers.
TEST_F(ProtectionTest, AFlipWithALostOpenAnswerIsGuardedWithItsOwnNumbers) {
    exchange.set_asset("USDC", {.free = 1000.0});
    engine->_execute_trade("BTCUSDC", "buy");
    ASSERT_EQ(TraderEngineTestAccess::last_entry(*engine).side, "buy");
    engine->_tick_position_monitor();

    // The sell's open fills, but its answer is lost in a gateway error.
    exchange.script("POST", kOrder, FakeResponse{502, "<html>Bad Gateway</html>", "text/html", {}, 0.0}, 1,
                    [this](const RecordedRequest& r) {
                        if (r.param("sideEffectType") != "AUTO_BORROW_REPAY") return false;
                        exchange.set_asset("BTC", {.borrowed = 0.09});
                        exchange.set_asset("USDC", {.free = 5900.0});
                        return true;
                    });
    engine->_execute_trade("BTCUSDC", "sell");
    EXPECT_EQ(logs().back(), "❌ OPEN FAIL: HTTP 502 " + kOrder + " -> <html>Bad Gateway</html>");
    EXPECT_FALSE(TraderEngineTestAccess::last_entry(*engine).symbol.has_value());

    exchange.clear_requests();
    clear_logs();
    guard_pass();
    // The short's own numbers: what clears its debt of 0.09 (grossed up for the fee, rounded up to the step,
    // one step more), the ticker price, the buying side.
    ASSERT_FALSE(posts_to(kOrder).empty()) << ::testing::PrintToString(logs());
    const RecordedRequest stop = posts_to(kOrder).front();
    EXPECT_EQ(stop.param("side"), "BUY");
    EXPECT_EQ(stop.param("type"), "STOP_LOSS_LIMIT");
    EXPECT_EQ(stop.param("quantity"), "0.09011000");
    EXPECT_EQ(stop.param("stopPrice"), "50400.00000000");
    EXPECT_THAT(book(), Contains("BUY STOP_LOSS_LIMIT 0.09011000"));
}

TEST_F(ProtectionTest, AnEntryOfAnotherPairOrDirectionIsNotThePositionsOwn) {
    const struct {
        std::string name;
        LastEntry entry;
    } cases[] = {
        {"another pair", {"ETHUSDC", "buy", 3'000.0, 10.0}},
        {"the other direction", {"BTCUSDC", "sell", 60'000.0, 0.2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A long the account shows: 0.05 BTC bought with 1000 USDC borrowed.
        cancel_all();
        exchange.set_asset("BTC", {.free = 0.05});
        exchange.set_asset("USDC", {.borrowed = 1000.0});
        TraderEngineTestAccess::remember_entry(*engine, c.entry, settings);
        exchange.clear_requests();
        guard_pass();
        ASSERT_FALSE(posts_to(kOrder).empty());
        const RecordedRequest stop = posts_to(kOrder).front();
        EXPECT_EQ(stop.param("side"), "SELL");
        EXPECT_EQ(stop.param("quantity"), "0.04995000"); // the holding x 0.999
        EXPECT_EQ(stop.param("stopPrice"), "49600.00000000");
    }
}

// A new loan after a flip or on another pair is no residue of the previous one and must not be repaid.
TEST_F(ProtectionTest, AFlipOrAPairChangeCausesNoResidualRepay) {
    settings.sl_pct = 0.0;
    settings.tp_pct = 0.0;
    const struct {
        std::string name;
        std::function<void()> change;
    } cases[] = {
        {"long became short", [&] { engine->_execute_trade("BTCUSDC", "sell"); }},
        {"another pair in the form",
         [&] {
             settings.margin_mode = "cross";
             settings.symbol = "ETHBTC";
             exchange.set_asset("ETH", {.free = 0.5, .borrowed = 0.5}, FakeAccount::cross);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.margin_mode = "isolated";
        settings.symbol = "BTCUSDC";
        exchange.set_asset("ETH", {});
        exchange.set_asset("BTC", {});
        exchange.set_asset("USDC", {.free = 1000.0});
        engine->_execute_trade("BTCUSDC", "buy");
        clock->advance(3.0);
        engine->_tick_position_monitor(); // a long owing 447.5 USDC
        ASSERT_EQ(TraderEngineTestAccess::pos_last(*engine).pos, "long");

        c.change();
        exchange.clear_requests();
        clear_logs();
        clock->advance(3.0);
        engine->_tick_position_monitor();
        EXPECT_THAT(lines_starting("⚠️ Debito residuo"), IsEmpty());
        EXPECT_EQ(exchange.requests_to(kRepay).size(), 0u);
    }
}

} // namespace
