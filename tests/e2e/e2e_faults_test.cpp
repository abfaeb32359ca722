// Faults around the window: a credential store that cannot be used, a log folder that cannot be written,
// a signal site that flaps, redirects or answers with hostile JSON. Each time nothing is lost, nothing is
// doubled and the program goes on.
#include "desktop/theme.hpp"
#include "e2e_fixture.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include <set>

namespace pellomar::testing {
namespace {

using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

FakeResponse status_only(int status) {
    return FakeResponse{status, "upstream trouble", "text/plain", {}, 0.0};
}

FakeResponse redirect_to(const std::string& location) {
    return FakeResponse{302, "", "text/plain", {{"Location", location}}, 0.0};
}

std::size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

std::size_t market_orders(const std::vector<RecordedRequest>& requests) {
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const RecordedRequest& r) {
        return r.method == "POST" && r.path == "/sapi/v1/margin/order" && r.param("type") == "MARKET";
    }));
}

class Faults : public EndToEnd {
protected:
    // Fills the form, arms, and waits for the engine's first monitor pass.
    void arm() {
        fill_form();
        click(ui<QPushButton>(*app, "btn_start"));
        ASSERT_TRUE(drive_until([&] { return shown_line(TIME_SYNC); }));
    }

    std::string site_badge() {
        app->_ui_tick();
        return card(ui<Badge>(*app, "badge_site")->_label);
    }

    std::size_t account_reads() const { return exchange.requests_to("/sapi/v1/margin/isolated/account").size(); }
};

TEST_F(Faults, ACredentialStoreThatCannotBeUsedLosesNothingAndStartReportsIt) {
    launch();
    fill_form();
    click(ui<QPushButton>(*app, "btn_save"));
    const std::string saved_file = read_text(settings_file());
    ASSERT_FALSE(saved_file.empty());
    ASSERT_TRUE(close_window());

    // Next start: the store can neither be read nor written (locked, or no store on this machine).
    memory_store->fail_reads = true;
    memory_store->fail_writes = true;
    launch();
    EXPECT_EQ(widget<QLineEdit>("API Key")->text().toStdString(), kApiKey);
    EXPECT_EQ(widget<QLineEdit>("Pair (e.g. BTCUSDC)")->text().toStdString(), "BTCUSDC");
    EXPECT_EQ(widget<QLineEdit>("Take Profit %")->text().toStdString(), "1.2");
    EXPECT_EQ(widget<QLineEdit>("API Secret")->text().toStdString(), "");
    EXPECT_TRUE(reports->empty()) << "loading does not complain";

    // START cannot keep the secret: nothing is armed, the failure is reported, file and store stay whole.
    type_into("API Secret", kApiSecret);
    click(ui<QPushButton>(*app, "btn_start"));
    EXPECT_FALSE(probe(*app).engine()->_arming().first);
    EXPECT_EQ(card(ui<Badge>(*app, "badge_arm")->_label), "STATUS: STOP");
    ASSERT_THAT(*reports, SizeIs(1));
    EXPECT_THAT(reports->front(), HasSubstr("cannot write api_secret"));
    EXPECT_THAT(reports->front(), Not(HasSubstr(kApiSecret)));
    EXPECT_EQ(read_text(settings_file()), saved_file);
    EXPECT_EQ(memory_store->entries.at("api_secret"), kApiSecret);
    EXPECT_THAT(shown(), Not(Contains(AnyOf(SAVED, ARMING, STARTED))));

    // Signals meanwhile are only noted.
    site.publish(signal_payload("buy", site_time(clock->now(), true)));
    ASSERT_TRUE(drive_until([&] { return shown_count(IGNORED_STOP) == 2; }));
    EXPECT_THAT(order_requests(), IsEmpty());

    // Once the store works again, the same START saves and arms.
    memory_store->fail_reads = false;
    memory_store->fail_writes = false;
    click(ui<QPushButton>(*app, "btn_start"));
    EXPECT_TRUE(probe(*app).engine()->_arming().first);
    EXPECT_EQ(card(ui<Badge>(*app, "badge_arm")->_label), "STATUS: ARMED");
    const auto lines = shown();
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{SAVED, ARMING, STARTED}));
    EXPECT_EQ(memory_store->entries.at("api_secret"), kApiSecret);
    EXPECT_EQ(read_text(settings_file()), saved_file);
    EXPECT_THAT(*reports, SizeIs(1));
}

TEST_F(Faults, WithTheLogFolderNotWritableTheWindowStillTradesAndShowsEveryLine) {
    // A file where the log folder should be: no log file can be created there, whoever runs the test.
    log_dir = logs.path() / "not-a-folder";
    std::ofstream(log_dir) << "in the way";
    launch();
    arm();
    const std::string buy_at = site_time(clock->now(), true);
    site.publish(signal_payload("buy", buy_at));
    ASSERT_TRUE(drive_until([&] {
        const UiState s = probe(*app).engine()->get_ui_state();
        return s.position == "long" && s.have_sl && s.have_tp;
    }));

    const auto lines = shown();
    for (const std::string& line :
         {SAVED, ARMING, STARTED, "📥 Signal RX — BUY BTCUSDC (" + buy_at + ")",
          std::string("✅ OPEN OK — side=BUY orderId=1001"),
          std::string("🛡️🎯 OCO SL/TP: SL=99.20000000 TP=101.20000000"),
          std::string("📌 POS APERTA da DEBT (background) — LONG | debt: BTC 0.000000 USDC 447.70")})
        EXPECT_THAT(lines, Contains(line));
    EXPECT_EQ(exchange.open_orders().size(), 2u);
    app->_ui_tick();
    EXPECT_EQ(card(ui<QLabel>(*app, "lbl_position")), "LONG");
    EXPECT_EQ(read_text(log_dir), "in the way");
    EXPECT_FALSE(std::filesystem::exists(logs.path() / "PellomarRundel.log"));
    EXPECT_TRUE(reports->empty());
}

TEST_F(Faults, AFlappingSiteKeepsItsBadgeAndNeitherLosesNorDoublesASignal) {
    // Every second answer of the site fails.
    site.set_fault([](const RecordedRequest&, int number) -> std::optional<FakeResponse> {
        if (number % 2 == 0) return status_only(500);
        return std::nullopt;
    });
    launch();
    arm();
    bool went_offline = false;
    const auto online = [&] {
        if (!probe(*app).poller()->is_connected()) went_offline = true;
        return true;
    };

    const std::string buy_at = site_time(clock->now(), true);
    site.publish(signal_payload("buy", buy_at));
    ASSERT_TRUE(drive_until([&] { return online() && probe(*app).engine()->get_ui_state().position == "long"; }));
    EXPECT_EQ(site_badge(), "SERVER: ONLINE");
    const std::string sell_at = site_time(clock->now(), true);
    site.publish(signal_payload("sell", sell_at));
    ASSERT_TRUE(drive_until([&] { return online() && probe(*app).engine()->get_ui_state().position == "short"; }));
    // Long enough for the throttled error line (second divisible by five) and for any repeat to show.
    ASSERT_TRUE(drive_until([&] { return online() && clock->now() > kStart + 20.0; }));
    EXPECT_FALSE(went_offline);
    EXPECT_EQ(site_badge(), "SERVER: ONLINE");

    const auto lines = file_texts();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "📥 Signal RX — BUY BTCUSDC (" + buy_at + ")"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "📥 Signal RX — SELL BTCUSDC (" + sell_at + ")"), 1);
    EXPECT_EQ(count_starting(lines, "📥"), 2u);
    EXPECT_EQ(market_orders(exchange.requests()), 3u) << "open long, close long, open short";
    std::size_t errors = 0;
    for (const LogLine& line : file_lines()) {
        if (!line.text.starts_with("⚠️ SignalPoller ERR: ")) continue;
        ++errors;
        EXPECT_THAT(line.text, AnyOf("⚠️ SignalPoller ERR: http_500 (switch -> /api/latest)",
                                     "⚠️ SignalPoller ERR: http_500 (switch -> /.netlify/functions/latest)"));
        EXPECT_EQ(std::stoi(line.stamp.substr(17, 2)) % 5, 0)
            << "only failures in seconds divisible by five are logged";
    }
    EXPECT_GT(errors, 0u);
    std::set<std::string> paths;
    for (const RecordedRequest& r : site.requests())
        paths.insert(r.path);
    EXPECT_EQ(paths, (std::set<std::string>{"/api/latest", "/.netlify/functions/latest"}));

    // A real outage: the badge goes offline and the engine leaves the exchange alone.
    site.set_fault([](const RecordedRequest&, int) -> std::optional<FakeResponse> { return status_only(503); });
    ASSERT_TRUE(drive_until([&] { return !probe(*app).poller()->is_connected(); }));
    EXPECT_EQ(site_badge(), "SERVER: OFFLINE");
    EXPECT_EQ(text_colour(ui<Badge>(*app, "badge_site")->_label), qcolor(THEME_WARNING));
    const std::size_t reads = account_reads();
    const auto hold_at = now_ms();
    site.publish(signal_payload("hold", hold_at));
    ASSERT_TRUE(drive_for(9.0));
    EXPECT_EQ(account_reads(), reads) << "no monitor pass while the site is offline";

    // Back online: the signal published during the outage arrives once, and the monitor resumes.
    site.set_fault(nullptr);
    const std::string held = "🟡 HOLD BTCUSDC (" + std::to_string(hold_at) + ") — no action";
    ASSERT_TRUE(drive_until([&] { return shown_line(held) && account_reads() > reads; }));
    EXPECT_EQ(site_badge(), "SERVER: ONLINE");
    ASSERT_TRUE(drive_for(5.0));
    EXPECT_EQ(shown_count(held), 1u);
}

TEST_F(Faults, RedirectsAreFollowedOverHttpOnlyAndALoopFailsThePass) {
    launch();
    arm();

    // The site moved: both endpoints send the poller on to the new address.
    site.set_fault(
        [](const RecordedRequest&, int) -> std::optional<FakeResponse> { return redirect_to("/moved/latest"); });
    const auto first_at = now_ms();
    const std::string first = "🟡 HOLD BTCUSDC (" + std::to_string(first_at) + ") — no action";
    site.publish(signal_payload("hold", first_at));
    ASSERT_TRUE(drive_until([&] { return shown_line(first); }));
    ASSERT_TRUE(drive_for(5.0));
    EXPECT_EQ(shown_count(first), 1u);
    EXPECT_EQ(site_badge(), "SERVER: ONLINE");

    // A redirect to a local file must not be followed, even when the file holds a signal.
    const std::filesystem::path planted = home.path() / "signal.json";
    std::ofstream(planted) << signal_payload("buy", site_time(clock->now() + 1.0, true)).dump();
    site.set_fault([&planted](const RecordedRequest&, int) -> std::optional<FakeResponse> {
        return redirect_to("file://" + planted.string());
    });
    ASSERT_TRUE(drive_until([&] { return !probe(*app).poller()->is_connected(); }));
    EXPECT_FALSE(probe(*app).poller()->last_error().empty());
    EXPECT_EQ(site_badge(), "SERVER: OFFLINE");

    // A redirect that leads back to itself ends as a failed pass.
    site.set_fault(
        [](const RecordedRequest& request, int) -> std::optional<FakeResponse> { return redirect_to(request.path); });
    const std::size_t before = site.requests().size();
    ASSERT_TRUE(drive_for(3.0));
    EXPECT_GT(site.requests().size(), before + 2) << "the loop was followed some way";
    EXPECT_THAT(probe(*app).poller()->last_error(), HasSubstr("redirect"));
    EXPECT_FALSE(probe(*app).poller()->is_connected());

    // Back to normal.
    site.set_fault(nullptr);
    const auto second_at = now_ms();
    const std::string second = "🟡 HOLD BTCUSDC (" + std::to_string(second_at) + ") — no action";
    site.publish(signal_payload("hold", second_at));
    ASSERT_TRUE(drive_until([&] { return shown_line(second); }));
    EXPECT_EQ(site_badge(), "SERVER: ONLINE");
    EXPECT_EQ(count_starting(shown(), "📥"), 0u) << "the planted buy never arrived";
    EXPECT_THAT(order_requests(), IsEmpty());
}

TEST_F(Faults, HugeOrDeeplyNestedAnswersAreRefusedWithoutHarm) {
    launch();
    arm();

    // A signal buried under far more nesting than any signal needs.
    const std::string deep = R"({"signal":"buy","at":")" + site_time(clock->now(), true) +
                             R"(","pair":"BTCUSDC","extra":)" + std::string(100'000, '[') + std::string(100'000, ']') +
                             "}";
    site.set_fault([&deep](const RecordedRequest&, int) -> std::optional<FakeResponse> {
        return FakeResponse{200, deep, "application/json", {}, 0.0};
    });
    ASSERT_TRUE(drive_until([&] { return !probe(*app).poller()->is_connected(); }));
    EXPECT_THAT(probe(*app).poller()->last_error(), HasSubstr("nested"));
    EXPECT_EQ(site_badge(), "SERVER: OFFLINE");

    // A signal padded to tens of megabytes.
    json padded = signal_payload("buy", site_time(clock->now(), true));
    padded["padding"] = std::string(std::size_t{24} << 20, 'x');
    const std::string huge = padded.dump();
    site.set_fault([&huge](const RecordedRequest&, int) -> std::optional<FakeResponse> {
        return FakeResponse{200, huge, "application/json", {}, 0.0};
    });
    ASSERT_TRUE(drive_until([&] { return probe(*app).poller()->last_error().find("larger") != std::string::npos; }));
    ASSERT_TRUE(drive_for(3.0));
    EXPECT_FALSE(probe(*app).poller()->is_connected());

    // Neither reached the engine; the program goes on with the next ordinary answer.
    site.set_fault(nullptr);
    const auto hold_at = now_ms();
    site.publish(signal_payload("hold", hold_at));
    ASSERT_TRUE(
        drive_until([&] { return shown_line("🟡 HOLD BTCUSDC (" + std::to_string(hold_at) + ") — no action"); }));
    EXPECT_EQ(site_badge(), "SERVER: ONLINE");
    const auto lines = shown();
    EXPECT_EQ(count_starting(lines, "📥"), 0u);
    EXPECT_THAT(order_requests(), IsEmpty());
    for (const std::string& line : lines)
        EXPECT_LT(line.size(), 1000u) << line.substr(0, 200);
    EXPECT_EQ(lines, file_texts());
}

} // namespace
} // namespace pellomar::testing
