#pragma once

#include "common/clock.hpp"
#include "common/http.hpp"
#include "desktop/app.hpp"
#include "desktop/window_fixture.hpp"
#include "engine/trader_engine.hpp"
#include "exchange/binance_margin.hpp"
#include "signal/signal_poller.hpp"
#include "support/fake_margin_exchange.hpp"
#include "support/memory_credential_store.hpp"
#include "support/smtp_peer.hpp"
#include "support/step_clock.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace pellomar::testing {

// 22:10:01.5 UTC on 14 November 2023: just after a five-minute mark, so that no borrowing-limit refresh
// (ten seconds before the next mark) falls inside a test, and half a second into its second.
inline constexpr double kStart = 1'699'999'801.5;

// Credentials with characters that form encoding changes, so a leak in encoded form is caught too.
inline const std::string kApiKey = "e2e-Key-7Qx";
inline const std::string kApiSecret = "Api/Secret+e2e=9zK";
inline const std::string kSmtpPassword = "Smtp/Pa55+word=Xy";
inline const std::string kSmtpUser = "bot@example.com";
inline const std::string kMailTo = "alice@example.com";

inline const std::string SAVED = "✅ Settings saved (local).";
inline const std::string ARMING = "🛡️ Armato: ignoro segnali precedenti, attendo il prossimo.";
inline const std::string STARTED = "🟢 START: ARMED.";
inline const std::string DISARMING = "🛑 Disarmato.";
inline const std::string STOPPED = "🔴 STOP.";
inline const std::string IGNORED_STOP = "⏭️ Ignorato: STATO STOP.";
inline const std::string TIME_SYNC = "⏱️ Time sync OK (cache 5m).";

// A UTC time as the signal site writes it: "2023-11-14T22:10:05.250Z" (milliseconds only when asked for).
inline std::string site_time(double epoch_seconds, bool millis) {
    const auto whole = static_cast<std::time_t>(std::floor(epoch_seconds));
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string out = text;
    if (millis) {
        char fraction[8];
        const long ms = std::lround((epoch_seconds - std::floor(epoch_seconds)) * 1000.0) % 1000;
        std::snprintf(fraction, sizeof fraction, ".%03ld", ms);
        out += fraction;
    }
    return out + "Z";
}

inline json signal_payload(const std::string& signal, json at) {
    return json{{"signal", signal}, {"at", std::move(at)}, {"pair", "BTCUSDC"}};
}

// The signal site: both endpoints of the poller answer the latest published signal, unless a fault the
// test sets answers a request instead. "/moved/latest" always answers the signal (a redirect target).
class FakeSignalSite {
public:
    // Called with every request to the two endpoints and its number (1, 2, ...); an answer replaces the
    // signal.
    using Fault = std::function<std::optional<FakeResponse>(const RecordedRequest&, int number)>;

    FakeSignalSite() {
        for (const char* path : {"/api/latest", "/.netlify/functions/latest", "/moved/latest"})
            _http.on("GET", path, [this](const RecordedRequest& request) { return answer(request); });
    }

    std::string base_url() const { return _http.base_url(); }
    std::vector<RecordedRequest> requests() const { return _http.requests(); }

    void publish(json payload) {
        std::lock_guard lock(_mutex);
        _payload = std::move(payload);
    }
    void set_fault(Fault fault) {
        std::lock_guard lock(_mutex);
        _fault = std::move(fault);
    }

private:
    FakeResponse answer(const RecordedRequest& request) {
        std::lock_guard lock(_mutex);
        if (request.path != "/moved/latest" && _fault)
            if (auto faulty = _fault(request, ++_count)) return *faulty;
        return FakeResponse::json_body(_payload);
    }

    std::mutex _mutex;
    json _payload = json::object();
    Fault _fault;
    int _count = 0;
    FakeHttpServer _http; // last: its threads stop before the state they read goes away
};

struct LogLine {
    std::string stamp;
    std::string text;
};

// The whole application against loopback fakes: the real window (offscreen) with its engine and poller
// threads, a stateful margin exchange, a signal site, optionally a real SMTP peer, a scratch home and log
// folder. Every clock of the program is one StepClock that the test moves; the workers only run while
// the test drives, and every check is made while both are parked.
class EndToEnd : public ::testing::Test {
protected:
    std::shared_ptr<StepClock> clock = std::make_shared<StepClock>(kStart);
    FakeMarginExchange exchange{clock};
    FakeSignalSite site;
    std::shared_ptr<MemoryCredentialStore> memory_store = std::make_shared<MemoryCredentialStore>();
    std::shared_ptr<CredentialStore> credentials = memory_store;
    TempDir home;
    TempDir logs;
    std::filesystem::path log_dir = logs.path();
    std::unique_ptr<SmtpPeer> peer;
    std::shared_ptr<std::vector<ShownBox>> boxes = std::make_shared<std::vector<ShownBox>>();
    std::shared_ptr<std::vector<std::string>> reports = std::make_shared<std::vector<std::string>>();
    std::unique_ptr<App> app;
    std::size_t workers = 0;

    void SetUp() override {
        // The exchange time offset is process-wide; every test starts like a fresh process.
        TimeOffsetCache::reset();
        exchange.set_credentials(kApiKey, kApiSecret);
        // The exchange's clock runs 2.5 s behind: without the time sync every signed request is refused.
        exchange.set_time_offset_ms(-2500);
        exchange.set_filters("0.00100000", "0.01000000", "0.00100000");
        exchange.set_price(100.0);
        exchange.set_asset("USDC", {1000.0, 0.0, 0.0, 0.0});
        exchange.set_max_borrowable("USDC", 500.0);
        exchange.set_max_borrowable("BTC", 5.0);
        exchange.http().on("GET", "/api/v3/klines", [](const RecordedRequest&) {
            return FakeResponse::json_body(json::parse(R"([[1699999200000,"99.0","101.0","98.0","100.0","1.0"],
                                                            [1699999500000,"100.0","101.0","99.0","100.5","1.0"]])"));
        });
        // The site still shows an old signal from before this run.
        site.publish(signal_payload("hold", site_time(kStart - 3600.0, false)));
    }

    void TearDown() override {
        app.reset();
        clock->release();
    }

    // The platform's Secret Service when scripts/run-tests provides a private one, else memory.
    static bool secret_service_available() {
        const char* flag = std::getenv("PELLOMAR_TEST_SECRET_SERVICE");
        return flag != nullptr && std::string(flag) == "1";
    }
    static std::shared_ptr<CredentialStore> private_keychain() {
        static int next = 0;
        return make_keychain_store("pellomar_e2e_" + std::to_string(::getpid()) + "_" + std::to_string(++next));
    }

    Endpoints endpoints() {
        Endpoints e;
        e.exchange_base_url = exchange.base_url();
        e.site_base_url = site.base_url();
        e.clock = clock;
        e.worker_clock = clock;
        e.smtp_ca_file = peer ? peer->ca_file() : std::string();
        e.smtp_timeout_s = 5.0;
        e.credentials = credentials;
        e.home = home.path();
        e.log_dir = log_dir;
        e.charts_enabled = true;
        const auto shown = boxes;
        e.show_error = [shown](QWidget*, const std::string& title, const std::string& text) {
            shown->push_back({title, text});
        };
        const auto reported = reports;
        e.report = [reported](const std::string& text) { reported->push_back(text); };
        return e;
    }

    // Starts the program's window and lets its two workers make their first passes.
    void launch() {
        app = std::make_unique<App>(endpoints());
        app->show();
        workers = 2;
        ASSERT_TRUE(settle()) << "the workers never paused";
    }

    // Waits (real time, bounded) until every worker is parked; window events keep flowing meanwhile.
    bool settle() {
        QElapsedTimer timer;
        timer.start();
        while (!clock->wait_parked(workers, std::chrono::milliseconds(2))) {
            QApplication::processEvents();
            if (timer.elapsed() > 30'000) return false;
        }
        QApplication::processEvents();
        return true;
    }

    // Lets simulated time run, one worker wake-up at a time, until `done` holds at a moment when every
    // worker is parked; false when `max_sim_s` of simulated time passed first.
    bool drive_until(const std::function<bool()>& done, double max_sim_s = 60.0) {
        const double limit = clock->now() + max_sim_s;
        for (;;) {
            if (!settle()) return false;
            if (done()) return true;
            if (clock->now() > limit) return false;
            clock->step();
        }
    }

    // The current time in epoch milliseconds: a signal time later than any arming before this moment.
    long long now_ms() const { return std::llround(clock->now() * 1000.0); }

    bool drive_for(double sim_s) {
        const double until = clock->now() + sim_s;
        return drive_until([&] { return clock->now() >= until; }, sim_s + 1.0);
    }

    // Closes the window the way the user does, lets each worker wake once and waits until both have ended.
    // True when neither came back: no worker parked again and both let go of their objects.
    bool close_window() {
        const std::weak_ptr<TraderEngine> engine = probe(*app).engine();
        const std::weak_ptr<SignalPoller> poller = probe(*app).poller();
        app->close();
        const std::size_t parked = clock->parked();
        for (std::size_t i = 0; i < parked; ++i)
            clock->step();
        app.reset();
        workers = 0;
        return wait_until([&] { return engine.expired() && poller.expired(); }) && clock->parked() == 0;
    }

    // --- the window, used through its widgets ---

    template <typename W> W* widget(const char* name) {
        for (W* w : app->findChildren<W*>())
            if (w->accessibleName() == QString::fromUtf8(name) || w->property("text").toString() == name) return w;
        ADD_FAILURE() << "no widget " << name;
        return nullptr;
    }

    // Types into a field as a user does: the old text selected, then replaced key by key.
    void type_into(const char* caption, const std::string& text) {
        QLineEdit* e = widget<QLineEdit>(caption);
        ASSERT_NE(e, nullptr);
        e->setFocus();
        e->selectAll();
        QTest::keyClicks(e, QString::fromStdString(text));
        ASSERT_EQ(e->text().toStdString(), text) << caption;
    }

    void click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

    // The trading form as a user fills it; the mail form too when a peer is there.
    void fill_form() {
        type_into("API Key", kApiKey);
        type_into("API Secret", kApiSecret);
        type_into("Pair (e.g. BTCUSDC)", " btcusdc ");
        type_into("Take Profit %", "1.2");
        if (!peer) return;
        QCheckBox* enable = widget<QCheckBox>("Abilita email");
        ASSERT_NE(enable, nullptr);
        QTest::mouseClick(enable, Qt::LeftButton, {}, QPoint(8, enable->height() / 2));
        ASSERT_TRUE(probe(*app).email_enabled_var().get());
        QComboBox* provider = widget<QComboBox>("Provider");
        ASSERT_NE(provider, nullptr);
        QTest::keyClick(provider, Qt::Key_End);
        ASSERT_EQ(probe(*app).email_provider_var().get(), "custom");
        type_into("SMTP Host", "localhost");
        type_into("SMTP Port", std::to_string(peer->port()));
        type_into("Email (login)", kSmtpUser);
        type_into("Password / App Password", kSmtpPassword);
        type_into("To (Recipient)", kMailTo);
    }

    void start_smtp_peer(SmtpPeerOptions options = {}) {
        options.user = kSmtpUser;
        options.password = kSmtpPassword;
        peer = std::make_unique<SmtpPeer>(options);
    }

    // --- what the program showed and wrote ---

    // The log view after a refresh, one entry per line.
    std::vector<std::string> shown() {
        app->_ui_tick();
        std::vector<std::string> lines;
        for (const QString& part : ui<QPlainTextEdit>(*app, "txt_log")->toPlainText().split(QLatin1Char('\n')))
            lines.push_back(part.toStdString());
        if (!lines.empty() && lines.back().empty()) lines.pop_back();
        return lines;
    }

    std::size_t shown_count(const std::string& line) {
        const auto lines = shown();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    bool shown_line(const std::string& line) { return shown_count(line) > 0; }

    bool shown_starting(const std::string& prefix) {
        const auto lines = shown();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    }

    std::filesystem::path log_file() const { return log_dir / "PellomarRundel.log"; }
    std::filesystem::path settings_file() const { return home.path() / ".pellomar_rundel" / "settings.json"; }

    // The log file split into its stamps and messages; a line that does not have the stamp form fails.
    std::vector<LogLine> file_lines() const {
        std::vector<LogLine> out;
        const std::string text = read_text(log_file());
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                ADD_FAILURE() << "log file does not end with a line feed";
                break;
            }
            const std::string line = text.substr(start, end - start);
            start = end + 1;
            if (line.size() < 20 || line[19] != ' ') {
                ADD_FAILURE() << "line without stamp: " << line;
                continue;
            }
            out.push_back({line.substr(0, 19), line.substr(20)});
        }
        return out;
    }

    std::vector<std::string> file_texts() const {
        std::vector<std::string> out;
        for (const LogLine& line : file_lines())
            out.push_back(line.text);
        return out;
    }

    std::string card(QLabel* label) { return label->text().toStdString(); }

    // Requests that place, close or cancel orders, in arrival order.
    std::vector<RecordedRequest> order_requests() const {
        std::vector<RecordedRequest> out;
        for (const RecordedRequest& r : exchange.requests())
            if ((r.method == "POST" && r.path.starts_with("/sapi/v1/margin/order")) ||
                (r.method == "DELETE" && r.path.starts_with("/sapi/v1/margin/")))
                out.push_back(r);
        return out;
    }
};

} // namespace pellomar::testing
