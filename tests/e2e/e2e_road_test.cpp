// The road of signals through the whole program: the user fills the form and arms trading, the site
// publishes buy, sell, hold, a duplicate and a signal from before the arming, the user stops and closes.
#include "desktop/theme.hpp"
#include "e2e_fixture.hpp"

#include <gmock/gmock.h>

#include <regex>

namespace pellomar::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string MAILED = "📧 Email inviata.";
const std::string LIMITS = "📦 maxBorrowable on-demand (safety -9.00%) — BTC:4.550000  USDC:455.00";

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Every text the run left behind that a secret must never reach, each with where it came from.
std::vector<std::pair<std::string, std::string>>
everything_written(const std::vector<std::string>& view, const std::filesystem::path& home,
                   const std::filesystem::path& log_dir, const FakeMarginExchange& exchange, const FakeSignalSite& site,
                   const SmtpPeer* peer, const std::vector<std::string>& reports, const std::vector<ShownBox>& boxes) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& folder : {home, log_dir}) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(folder, ec)) out.emplace_back(folder.string(), read_text(folder));
        for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file()) out.emplace_back(it->path().string(), read_text(it->path()));
    }
    std::string shown;
    for (const std::string& line : view)
        shown += line + "\n";
    out.emplace_back("log view", shown);
    const auto add_requests = [&out](const char* who, const std::vector<RecordedRequest>& requests) {
        for (const RecordedRequest& r : requests) {
            std::string text = r.method + " " + r.path + "?" + r.query + "\n" + r.body;
            for (const auto& [name, value] : r.headers)
                text += "\n" + name + ": " + value;
            out.emplace_back(std::string(who) + " " + r.method + " " + r.path, text);
        }
    };
    add_requests("exchange", exchange.requests());
    add_requests("site", site.requests());
    if (peer) {
        for (const SmtpReceivedMessage& m : peer->messages())
            out.emplace_back("mail " + m.header("Subject"), m.data + m.body);
        for (const SmtpCommand& c : peer->commands())
            out.emplace_back("smtp command " + c.verb, c.arg);
    }
    for (const std::string& r : reports)
        out.emplace_back("error report", r);
    for (const ShownBox& b : boxes)
        out.emplace_back("error box", b.title + "\n" + b.text);
    return out;
}

void expect_no_secret(const std::vector<std::pair<std::string, std::string>>& written) {
    for (const std::string& secret : {kApiSecret, kSmtpPassword})
        for (const std::string& form : {secret, form_encode(secret)})
            for (const auto& [where, text] : written)
                EXPECT_THAT(text, Not(HasSubstr(form))) << "secret found in " << where;
}

// The order-related requests' method, path and the parameters that decide what the exchange does.
std::string describe(const RecordedRequest& r) {
    std::string out = r.method + " " + r.path;
    for (const char* key : {"side", "type", "quantity", "price", "stopPrice", "stopLimitPrice", "timeInForce",
                            "stopLimitTimeInForce", "sideEffectType", "isIsolated"}) {
        const std::string value = r.param(key);
        if (!value.empty()) out += std::string(" ") + key + "=" + value;
    }
    return out;
}

TEST_F(EndToEnd, SignalsBecomeOrdersMailsLogLinesAndAStatusCardUntilStopAndClose) {
    if (secret_service_available()) credentials = private_keychain();
    start_smtp_peer();
    launch();

    // Before anything is armed the site's old signal is only noted.
    ASSERT_TRUE(drive_until([&] { return shown_line(IGNORED_STOP); }));
    app->_ui_tick();
    EXPECT_EQ(card(ui<Badge>(*app, "badge_site")->_label), "SERVER: ONLINE");
    EXPECT_EQ(card(ui<Badge>(*app, "badge_arm")->_label), "STATUS: STOP");
    EXPECT_TRUE(order_requests().empty());

    // The user fills the form and saves: the secrets go to the credential store, the rest to the file.
    fill_form();
    const double saved_at = clock->now();
    click(ui<QPushButton>(*app, "btn_save"));
    const std::vector<std::string> members = {
        R"("api_key": ")" + kApiKey + R"(")",
        R"("symbol": "BTCUSDC")",
        R"("sl_pct": 0.8)",
        R"("tp_pct": 1.2)",
        R"("leverage": 9.0)",
        R"("margin_mode": "isolated")",
        R"("auto_borrow": true)",
        R"("auto_repay": true)",
        R"("email_enabled": true)",
        R"("email_provider": "custom")",
        R"("smtp_host": "localhost")",
        R"("smtp_port": )" + std::to_string(peer->port()),
        R"("smtp_secure": true)",
        R"("smtp_user": "bot@example.com")",
        R"("mail_to": "alice@example.com")",
    };
    std::string settings_text = "{\n";
    for (std::size_t i = 0; i < members.size(); ++i)
        settings_text += "  " + members[i] + (i + 1 < members.size() ? ",\n" : "\n");
    EXPECT_EQ(read_text(settings_file()), settings_text + "}");
    EXPECT_EQ(credentials->read("api_secret"), kApiSecret);
    EXPECT_EQ(credentials->read("smtp_pass"), kSmtpPassword);

    click(ui<QPushButton>(*app, "btn_start"));
    const double armed_at = clock->now();
    EXPECT_EQ(card(ui<Badge>(*app, "badge_arm")->_label), "STATUS: ARMED");
    EXPECT_EQ(text_colour(ui<Badge>(*app, "badge_arm")->_label), qcolor(THEME_SUCCESS));
    // The first monitor pass after arming synchronises the exchange time.
    ASSERT_TRUE(drive_until([&] { return shown_line(TIME_SYNC); }));

    // BUY while flat: all free quote plus the borrowing limit less 9 %, protected by one OCO order.
    const std::string buy_at = site_time(clock->now(), true);
    site.publish(signal_payload("buy", buy_at));
    ASSERT_TRUE(drive_until([&] {
        const UiState s = probe(*app).engine()->get_ui_state();
        return shown_count(MAILED) == 1 && s.position == "long" && s.have_sl && s.have_tp;
    })) << ::testing::PrintToString(shown());
    app->_ui_tick();
    EXPECT_EQ(card(ui<QLabel>(*app, "lbl_decision")), "BUY");
    EXPECT_EQ(text_colour(ui<QLabel>(*app, "lbl_decision")), qcolor(THEME_SUCCESS));
    EXPECT_EQ(card(ui<QLabel>(*app, "lbl_action")), "OPEN BUY");
    EXPECT_EQ(card(ui<QLabel>(*app, "lbl_position")), "LONG");
    EXPECT_EQ(card(ui<QLabel>(*app, "lbl_sltp")), "SL:ON  TP:ON");
    EXPECT_EQ(card(ui<QLabel>(*app, "lbl_equity")), "1000.00");

    // SELL after the price rose: the long is closed, a short opened; the exchange refuses the OCO order
    // this time, so stop-loss and take-profit go out as two orders.
    exchange.set_price(101.0);
    exchange.script("POST", "/sapi/v1/margin/order/oco",
                    FakeMarginExchange::error(-1013, "Filter failure: PERCENT_PRICE_BY_SIDE"), 1);
    const long long sell_at = now_ms();
    site.publish(signal_payload("sell", sell_at));
    ASSERT_TRUE(drive_until([&] {
        return shown_count(MAILED) == 2 && probe(*app).engine()->get_ui_state().position == "short";
    })) << ::testing::PrintToString(shown());
    app->_ui_tick();
    EXPECT_EQ(card(ui<QLabel>(*app, "lbl_decision")), "SELL");
    EXPECT_EQ(text_colour(ui<QLabel>(*app, "lbl_decision")), qcolor(THEME_DANGER));
    EXPECT_EQ(card(ui<QLabel>(*app, "lbl_action")), "OPEN SELL");
    EXPECT_EQ(card(ui<QLabel>(*app, "lbl_position")), "SHORT");
    EXPECT_EQ(card(ui<QLabel>(*app, "lbl_sltp")), "SL:ON  TP:ON");
    EXPECT_EQ(card(ui<QLabel>(*app, "lbl_equity")), "1014.48");

    // HOLD changes nothing on the exchange.
    const auto hold_at = now_ms();
    const std::string hold_text = std::to_string(hold_at);
    site.publish(signal_payload("hold", hold_at));
    ASSERT_TRUE(drive_until([&] { return shown_line("🟡 HOLD BTCUSDC (" + hold_text + ") — no action"); }));
    app->_ui_tick();
    EXPECT_EQ(card(ui<QLabel>(*app, "lbl_decision")), "HOLD");
    EXPECT_EQ(text_colour(ui<QLabel>(*app, "lbl_decision")), qcolor(THEME_WARNING));
    EXPECT_EQ(card(ui<QLabel>(*app, "lbl_action")), "NO ACTION");
    EXPECT_EQ(card(ui<QLabel>(*app, "lbl_position")), "SHORT");

    // The same time again, now as text: a new answer for the site, the same signal for the engine.
    site.publish(signal_payload("buy", hold_text));
    ASSERT_TRUE(drive_until([&] { return shown_line("⏭️ Ignorato: duplicato at=" + hold_text + "."); }));

    // A signal stamped before the arming.
    const std::string early = site_time(armed_at - 60.0, false);
    site.publish(signal_payload("sell", early));
    const std::string early_iso = early.substr(0, early.size() - 1) + "+00:00";
    const std::string pre_arm = "⏭️ Ignorato: pre-ARM (signal=SELL at=" + early_iso + ").";
    ASSERT_TRUE(drive_until([&] { return shown_line(pre_arm); }));

    // STOP: the badge, the line, and a later signal is ignored; the monitor leaves the exchange alone.
    const std::size_t exchange_calls = exchange.requests_to("/sapi/v1/margin/isolated/account").size();
    const double stopped_at = clock->now();
    click(ui<QPushButton>(*app, "btn_stop"));
    EXPECT_EQ(card(ui<Badge>(*app, "badge_arm")->_label), "STATUS: STOP");
    EXPECT_EQ(text_colour(ui<Badge>(*app, "badge_arm")->_label), qcolor(THEME_DANGER));
    site.publish(signal_payload("buy", site_time(clock->now(), true)));
    ASSERT_TRUE(drive_until([&] { return shown_count(IGNORED_STOP) == 2; }));
    ASSERT_TRUE(drive_for(10.0));
    EXPECT_EQ(exchange.requests_to("/sapi/v1/margin/isolated/account").size(), exchange_calls);
    const std::vector<std::string> view = shown();
    EXPECT_EQ(view, file_texts()) << "the view shows the bare lines of the file";
    const double ended_at = clock->now();

    // Closing the window stops both workers: each wakes once more and ends without another request.
    const std::size_t site_calls = site.requests().size();
    ASSERT_TRUE(close_window());
    EXPECT_EQ(site.requests().size(), site_calls);

    // The log file, line by line.
    const std::string portfolio = "Portfolio BTCUSDC — pos=";
    const std::vector<std::string> expected = {
        "📡 SignalPoller ON — " + site.base_url(),
        IGNORED_STOP,
        SAVED,
        SAVED,
        ARMING,
        STARTED,
        TIME_SYNC,
        "📥 Signal RX — BUY BTCUSDC (" + buy_at + ")",
        "📊 Before " + portfolio +
            "FLAT price=100.00000000 | free: BTC 0.000000 USDC 1000.00 | debt: BTC 0.000000 USDC 0.00 | est_eq: "
            "1000.00 USDC",
        "📊 AfterClose " + portfolio +
            "FLAT price=100.00000000 | free: BTC 0.000000 USDC 1000.00 | debt: BTC 0.000000 USDC 0.00 | est_eq: "
            "1000.00 USDC",
        LIMITS,
        "🟢 OPEN BUY — qty=14.477000 BTC (ALL)",
        "✅ OPEN OK — side=BUY orderId=1001",
        "📊 AfterOpen " + portfolio +
            "LONG price=100.00000000 | free: BTC 14.477000 USDC 0.00 | debt: BTC 0.000000 USDC 447.70 | est_eq: "
            "1000.00 USDC",
        "🛡️🎯 OCO SL/TP: SL=99.20000000 TP=101.20000000",
        MAILED,
        "📌 POS APERTA da DEBT (background) — LONG | debt: BTC 0.000000 USDC 447.70",
        "📥 Signal RX — SELL BTCUSDC (" + std::to_string(sell_at) + ")",
        "📊 Before " + portfolio +
            "LONG price=101.00000000 | free: BTC 14.477000 USDC 0.00 | debt: BTC 0.000000 USDC 447.70 | est_eq: "
            "1014.48 USDC",
        "🔁 Closing LONG...",
        "✅ CLOSE LONG OK — orderId=1004",
        "📊 AfterClose " + portfolio +
            "FLAT price=101.00000000 | free: BTC 0.015000 USDC 1012.96 | debt: BTC 0.000000 USDC 0.00 | est_eq: "
            "1014.48 USDC",
        // Read again once the long is gone: beside it the exchange lends only what is left.
        LIMITS,
        "🔴 OPEN SELL — qty=4.542000 BTC (ALL)",
        "✅ OPEN OK — side=SELL orderId=1005",
        "📊 AfterOpen " + portfolio +
            "SHORT price=101.00000000 | free: BTC 0.000000 USDC 1471.70 | debt: BTC 4.527000 USDC 0.00 | est_eq: "
            "1014.48 USDC",
        "❌ OCO SL/TP FAIL: HTTP 400 /sapi/v1/margin/order/oco -> "
        "{\"code\":-1013,\"msg\":\"Filter failure: PERCENT_PRICE_BY_SIDE\"}",
        "🛡️ SL: 101.81000000",
        "🎯 TP: 99.79000000",
        MAILED,
        // The flip's own close is no background close; the short it opened is new to the monitor.
        "📌 POS APERTA da DEBT (background) — SHORT | debt: BTC 4.527000 USDC 0.00",
        "🟡 HOLD BTCUSDC (" + hold_text + ") — no action",
        "⏭️ Ignorato: duplicato at=" + hold_text + ".",
        pre_arm,
        DISARMING,
        STOPPED,
        IGNORED_STOP,
    };
    const std::vector<LogLine> lines = file_lines();
    std::vector<std::string> texts;
    for (const LogLine& line : lines)
        texts.push_back(line.text);
    EXPECT_THAT(texts, ElementsAreArray(expected));

    // Stamps: local time of the program's clock, never going back; the window's own lines carry the
    // moment of the click.
    const std::regex stamp_form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i].stamp, stamp_form)) << lines[i].stamp;
        EXPECT_GE(lines[i].stamp, local_timestamp(kStart));
        EXPECT_LE(lines[i].stamp, local_timestamp(ended_at));
        if (i > 0) {
            EXPECT_GE(lines[i].stamp, lines[i - 1].stamp) << lines[i].text;
        }
    }
    if (lines.size() == expected.size()) {
        EXPECT_EQ(lines[2].stamp, local_timestamp(saved_at));
        for (std::size_t i : {3, 4, 5})
            EXPECT_EQ(lines[i].stamp, local_timestamp(armed_at)) << lines[i].text;
        for (std::size_t i : {33, 34})
            EXPECT_EQ(lines[i].stamp, local_timestamp(stopped_at)) << lines[i].text;
    }

    // What the exchange was asked to do, in order.
    std::vector<std::string> orders;
    for (const RecordedRequest& r : order_requests())
        orders.push_back(describe(r));
    EXPECT_THAT(
        orders,
        ElementsAre(
            "DELETE /sapi/v1/margin/openOrders isIsolated=TRUE",
            "POST /sapi/v1/margin/order side=BUY type=MARKET quantity=14.47700000 sideEffectType=AUTO_BORROW_REPAY "
            "isIsolated=TRUE",
            "POST /sapi/v1/margin/order/oco side=SELL quantity=14.47700000 price=101.20000000 stopPrice=99.20000000 "
            "stopLimitPrice=99.20000000 stopLimitTimeInForce=GTC sideEffectType=AUTO_REPAY isIsolated=TRUE",
            "DELETE /sapi/v1/margin/openOrders isIsolated=TRUE",
            "POST /sapi/v1/margin/order side=SELL type=MARKET quantity=14.46200000 sideEffectType=AUTO_REPAY "
            "isIsolated=TRUE",
            "POST /sapi/v1/margin/order side=SELL type=MARKET quantity=4.54200000 sideEffectType=AUTO_BORROW_REPAY "
            "isIsolated=TRUE",
            "POST /sapi/v1/margin/order/oco side=BUY quantity=4.53300000 price=99.79000000 stopPrice=101.81000000 "
            "stopLimitPrice=101.81000000 stopLimitTimeInForce=GTC sideEffectType=AUTO_REPAY isIsolated=TRUE",
            "POST /sapi/v1/margin/order side=BUY type=STOP_LOSS_LIMIT quantity=4.53300000 price=101.81000000 "
            "stopPrice=101.81000000 timeInForce=GTC sideEffectType=AUTO_REPAY isIsolated=TRUE",
            "POST /sapi/v1/margin/order side=BUY type=TAKE_PROFIT_LIMIT quantity=4.53300000 price=99.79000000 "
            "stopPrice=99.79000000 timeInForce=GTC sideEffectType=AUTO_REPAY isIsolated=TRUE"));
    for (const RecordedRequest& r : exchange.requests())
        if (r.path.starts_with("/sapi/")) {
            EXPECT_EQ(r.header("X-MBX-APIKEY"), kApiKey) << r.path;
        }

    // The short stands on the exchange with both protective orders resting, each for what clears the 4.527
    // borrowed (grossed up for the fee, up to the step, one step more), not for the 4.542 sold.
    std::vector<std::string> book;
    for (const FakeOrder& o : exchange.open_orders())
        book.push_back(o.side + " " + o.type + " " + o.quantity + " " + o.price + " " + o.stop_price);
    EXPECT_THAT(book, ElementsAre("BUY STOP_LOSS_LIMIT 4.53300000 101.81000000 101.81000000",
                                  "BUY TAKE_PROFIT_LIMIT 4.53300000 99.79000000 99.79000000"));
    EXPECT_NEAR(exchange.asset("BTC").borrowed, 4.527, 1e-9);
    // The two resting BUY orders hold back what they would spend.
    EXPECT_NEAR(exchange.asset("USDC").free + exchange.asset("USDC").locked, 1471.704, 1e-9);
    EXPECT_NEAR(exchange.asset("USDC").locked, 4.533 * (101.81 + 99.79), 1e-9);
    EXPECT_NEAR(exchange.asset("USDC").borrowed, 0.0, 1e-9);

    // One notice per opened trade.
    const auto mails = peer->messages();
    ASSERT_EQ(mails.size(), 2u);
    const std::regex utc_line(R"(UTC: 2023-11-14T22:1\d:\d{2}(\.\d{6})?\+00:00)");
    const char* actions[] = {"BUY BTCUSDC", "SELL BTCUSDC"};
    const char* order_ids[] = {"1001", "1005"};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(mails[i].header("Subject"), std::string("Pellomar Rundel — ") + actions[i]);
        EXPECT_EQ(mails[i].header("From"), kSmtpUser);
        EXPECT_EQ(mails[i].header("To"), kMailTo);
        EXPECT_THAT(mails[i].rcpt_tos, ElementsAre(kMailTo));
        const std::string prefix = std::string("Azione eseguita: ") + actions[i] + "\norderId: " + order_ids[i] + "\n";
        ASSERT_TRUE(mails[i].body.starts_with(prefix)) << mails[i].body;
        const std::string rest = mails[i].body.substr(prefix.size());
        ASSERT_TRUE(rest.ends_with("\n")) << rest;
        EXPECT_TRUE(std::regex_match(rest.substr(0, rest.size() - 1), utc_line)) << rest;
    }

    // The secrets reached nothing but the credential store.
    EXPECT_TRUE(reports->empty()) << ::testing::PrintToString(*reports);
    EXPECT_TRUE(boxes->empty());
    expect_no_secret(everything_written(view, home.path(), log_dir, exchange, site, peer.get(), *reports, *boxes));
    EXPECT_EQ(credentials->read("api_secret"), kApiSecret);
    EXPECT_EQ(credentials->read("smtp_pass"), kSmtpPassword);
}

TEST_F(EndToEnd, ASmtpServerRefusingTheTradeMailLeavesTheTradeStanding) {
    SmtpPeerOptions options;
    options.refuse_recipients = {kMailTo};
    start_smtp_peer(options);
    launch();
    fill_form();
    click(ui<QPushButton>(*app, "btn_start"));
    ASSERT_TRUE(drive_until([&] { return shown_line(TIME_SYNC); }));

    site.publish(signal_payload("buy", site_time(clock->now(), true)));
    const std::string failed = "❌ Email FAIL: ";
    ASSERT_TRUE(drive_until([&] {
        const UiState s = probe(*app).engine()->get_ui_state();
        return shown_starting(failed) && s.position == "long" && s.have_sl && s.have_tp;
    })) << ::testing::PrintToString(shown());

    std::string failure;
    for (const std::string& line : shown())
        if (line.starts_with(failed)) failure = line;
    EXPECT_THAT(failure, HasSubstr("550"));
    EXPECT_THAT(failure, HasSubstr(kMailTo));
    EXPECT_THAT(failure, Not(HasSubstr(kSmtpPassword)));
    EXPECT_EQ(count_of(shown(), MAILED), 0u);
    EXPECT_TRUE(peer->messages().empty());

    // The position and its protection stand; the card shows them.
    EXPECT_EQ(exchange.open_orders().size(), 2u);
    EXPECT_NEAR(exchange.asset("BTC").locked, 14.477, 1e-9);
    app->_ui_tick();
    EXPECT_EQ(card(ui<QLabel>(*app, "lbl_action")), "OPEN BUY");
    EXPECT_EQ(card(ui<QLabel>(*app, "lbl_position")), "LONG");
    EXPECT_EQ(card(ui<QLabel>(*app, "lbl_sltp")), "SL:ON  TP:ON");

    // The engine goes on with the next signal.
    const auto hold_at = now_ms();
    site.publish(signal_payload("hold", hold_at));
    ASSERT_TRUE(
        drive_until([&] { return shown_line("🟡 HOLD BTCUSDC (" + std::to_string(hold_at) + ") — no action"); }));
}

} // namespace
} // namespace pellomar::testing
