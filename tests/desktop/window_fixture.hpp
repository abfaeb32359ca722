#pragma once

#include "common/clock.hpp"
#include "desktop/app.hpp"
#include "support/app_probe.hpp"
#include "support/fake_http_server.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_credential_store.hpp"
#include "support/step_clock.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace pellomar::testing {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> next{0};
        _path = std::filesystem::temp_directory_path() /
                ("pellomar_window_" + std::to_string(::getpid()) + "_" + std::to_string(++next));
        std::filesystem::remove_all(_path);
        std::filesystem::create_directories(_path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(_path, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Keeps the event loop turning until `done` holds or `timeout_ms` of real time passed; for waiting on
// other threads (a download on loopback), never for time-driven behaviour. The limit only ends a wait
// that would never end: a loaded machine must not reach it.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 30'000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms) return false;
        QApplication::processEvents();
        QThread::msleep(2);
    }
    return true;
}

// The rendered colour of one pixel of a widget.
inline QColor pixel(QWidget* widget, int x, int y) {
    return widget->grab().toImage().pixelColor(x, y);
}

inline QColor text_colour(QWidget* widget) {
    widget->ensurePolished();
    return widget->palette().color(QPalette::WindowText);
}

struct ShownBox {
    std::string title;
    std::string text;
};

// A whole window against loopback fakes: exchange and signal site are local HTTP servers, the settings
// live in a scratch home with an in-memory credential store, logs go to a scratch folder, the window's
// clock is manual and message boxes are recorded instead of shown. The window has no refresh timer: the
// test runs each refresh itself. The engine and the poller pause on a clock the test never moves, so
// after their first pass they wait until the test ends and touch nothing the test looks at.
class WindowTest : public ::testing::Test {
protected:
    // The windows are gone by now; their workers wake once more and end.
    void TearDown() override { worker_clock->release(); }

    FakeHttpServer exchange;
    FakeHttpServer site;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000.0);
    std::shared_ptr<StepClock> worker_clock = std::make_shared<StepClock>(1'700'000'000.0);
    std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
    TempDir home;
    TempDir logs;
    std::shared_ptr<std::vector<ShownBox>> boxes = std::make_shared<std::vector<ShownBox>>();
    std::shared_ptr<std::vector<std::string>> reports = std::make_shared<std::vector<std::string>>();

    Endpoints endpoints(bool charts = false) {
        Endpoints e;
        e.exchange_base_url = exchange.base_url();
        e.site_base_url = site.base_url();
        e.clock = clock;
        e.worker_clock = worker_clock;
        e.periodic_refresh = false;
        e.credentials = credentials;
        e.home = home.path();
        e.log_dir = logs.path();
        e.charts_enabled = charts;
        e.smtp_timeout_s = 5.0;
        const auto shown = boxes;
        e.show_error = [shown](QWidget*, const std::string& title, const std::string& text) {
            shown->push_back({title, text});
        };
        const auto reported = reports;
        e.report = [reported](const std::string& text) { reported->push_back(text); };
        return e;
    }

    // The window once its engine and poller have made their first pass and paused.
    std::unique_ptr<App> make_app(bool charts = false) {
        auto app = std::make_unique<App>(endpoints(charts));
        EXPECT_TRUE(worker_clock->wait_parked(2, std::chrono::seconds(30))) << "the engine and the poller never paused";
        return app;
    }

    std::filesystem::path log_file() const { return logs.path() / "PellomarRundel.log"; }
    std::filesystem::path settings_file() const { return home.path() / ".pellomar_rundel" / "settings.json"; }

    // The lines of the log view, without the empty line after the last line feed.
    static std::vector<std::string> view_lines(App& app) {
        std::vector<std::string> lines;
        const QStringList parts = ui<QPlainTextEdit>(app, "txt_log")->toPlainText().split(QLatin1Char('\n'));
        for (const QString& part : parts)
            lines.push_back(part.toStdString());
        if (!lines.empty() && lines.back().empty()) lines.pop_back();
        return lines;
    }

    template <typename W> static W* field(App& app, const char* caption) {
        for (W* widget : app.findChildren<W*>())
            if (widget->accessibleName() == QString::fromUtf8(caption)) return widget;
        ADD_FAILURE() << "no field captioned " << caption;
        return nullptr;
    }

    template <typename W> static W* button(App& app, const char* text) {
        for (W* widget : app.findChildren<W*>())
            if (widget->text() == QString::fromUtf8(text)) return widget;
        ADD_FAILURE() << "no widget with text " << text;
        return nullptr;
    }

    static QLineEdit* entry(App& app, const char* caption) { return field<QLineEdit>(app, caption); }

    // Types into an entry the way a user does: the old text selected and replaced.
    static void type_into(App& app, const char* caption, const std::string& text) {
        QLineEdit* e = entry(app, caption);
        ASSERT_NE(e, nullptr);
        e->selectAll();
        e->insert(QString::fromStdString(text));
    }
};

} // namespace pellomar::testing
