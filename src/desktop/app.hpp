#pragma once

#include "common/callbacks.hpp"
#include "common/clock.hpp"
#include "common/endpoints.hpp"
#include "common/json.hpp"
#include "desktop/chart_data.hpp"
#include "desktop/credential_store.hpp"
#include "desktop/form_values.hpp"
#include "desktop/log_channel.hpp"
#include "desktop/startup.hpp"

#include <QFrame>
#include <QPen>
#include <QPixmap>
#include <QWidget>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QChart;
class QChartView;
class QCloseEvent;
class QComboBox;
class QDateTimeAxis;
class QGraphicsSimpleTextItem;
class QLabel;
class QLineEdit;
class QLineSeries;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QStyle;
class QTimer;
class QValueAxis;

namespace pellomar {

class SettingsStore;
class SignalPoller;
class TraderEngine;

namespace testing {
class AppProbe;
}

// Where the window's collaborators live. `main` takes the defaults; tests point everything at loopback
// fakes, a manual clock and scratch folders.
struct Endpoints {
    std::string exchange_base_url = BASE_URL; // the engine's clients and the chart's candles
    std::string site_base_url = SITE_BASE_URL;
    std::shared_ptr<Clock> clock = system_clock();        // the window's own: log stamps, chart schedule
    std::shared_ptr<Clock> worker_clock = system_clock(); // the engine's and the poller's pauses
    std::string smtp_ca_file;                             // test-only extra mail certificate authority
    double smtp_timeout_s = 20.0;
    std::shared_ptr<CredentialStore> credentials;   // empty: the platform's credential store
    std::optional<std::filesystem::path> home;      // empty: the user's home directory
    std::filesystem::path log_dir;                  // empty: the working directory
    bool charts_enabled = true;                     // false draws the window as without Qt Charts
    bool periodic_refresh = true;                   // false: no refresh timer, the refresh runs only when called
    ErrorBox show_error;                            // empty: QMessageBox::critical
    std::function<void(const std::string&)> report; // errors of button handlers; empty: standard error
};

// Whether this build has Qt Charts.
bool qt_charts_built();

// A header badge: a bordered frame that carries its label.
class Badge : public QFrame {
public:
    explicit Badge(QWidget* parent) : QFrame(parent) {}
    QLabel* _label = nullptr;
};

// The main window: forms, badges, status card, log view and chart, wired to the signal poller and the
// trading engine. One per process.
class App : public QWidget {
public:
    explicit App(Endpoints endpoints = {});
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    void on_close();

    // Layout and widget builders.
    void _build_ui();
    QFrame* _card(QWidget* parent, const QString& title);
    Badge* _badge(QWidget* parent, const QString& text, const char* color);
    void _set_badge(Badge* badge, const QString& text, const char* color);
    QPushButton* _btn(QWidget* parent, const QString& text, std::function<void()> cmd, bool accent = false,
                      bool danger = false);
    QRadioButton* _radio(QWidget* parent, const QString& text, StringVar& var, const std::string& value);
    QCheckBox* _check(QWidget* parent, const QString& text, BooleanVar& var);
    QLineEdit* _labeled_entry(QWidget* parent, const QString& label, StringVar& var, int row, bool masked = false);
    QComboBox* _labeled_option(QWidget* parent, const QString& label, StringVar& var, const QStringList& values,
                               int row);

    // The form.
    void _load_into_ui(const json& s);
    RuntimeSettings _collect_ui_settings() const;
    void _save_settings();
    RuntimeSettings _get_runtime_settings() const;

    // The user's actions.
    void _start_trading();
    void _stop_trading();
    void _test_email();

    // What the worker threads call.
    void _log(const std::string& msg) const;
    void _on_signal_from_site(const json& payload) const;
    bool _site_connected() const;

    // The refresh.
    void _ui_tick();
    void _first_refresh();
    // Starts the download thread for one pair; the result arrives on the chart queue.
    void _fetch_chart(const std::string& symbol, BadRow bad_row);
    void _draw_chart(const ChartItem& item, bool first_refresh);
    void _draw_no_data(const std::string& title);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Tests reach the window's state through this one door; its widgets they find by object name.
    friend class testing::AppProbe;

    void _build_chart();
    void _chart_clear();
    void _schedule_chart(const std::string& sym, BadRow bad_row);
    void _drain_log();
    void _refresh_site_badge();
    void _refresh_status_card();
    void _show_error(const std::string& title, const std::string& text);
    void _guarded(const std::function<void()>& action) noexcept;

    const Endpoints _endpoints;
    bool _have_charts = false;

    std::optional<QPixmap> _icon_img;
    std::shared_ptr<LogChannel> _log_channel;
    ThreadSafeQueue<std::string>& _log_q;
    std::shared_ptr<SignalQueue> _sig_q;
    std::unique_ptr<SettingsStore> _store;
    json _settings;
    std::shared_ptr<SignalPoller> _poller;
    std::shared_ptr<TraderEngine> _engine;
    bool _poll_connected = false;

    // The form's values, shared with the engine's settings getter.
    std::shared_ptr<FormValues> _form;
    StringVar& api_key_var;
    StringVar& api_secret_var;
    StringVar& symbol_var;
    StringVar& sl_pct_var;
    StringVar& tp_pct_var;
    StringVar& leverage_var;
    StringVar& margin_mode_var;
    BooleanVar& auto_borrow_var;
    BooleanVar& auto_repay_var;
    BooleanVar& email_enabled_var;
    StringVar& email_provider_var;
    StringVar& smtp_host_var;
    StringVar& smtp_port_var;
    BooleanVar& smtp_secure_var;
    StringVar& smtp_user_var;
    StringVar& smtp_pass_var;
    StringVar& mail_to_var;

    // Widgets, each with its field's name as object name.
    Badge* badge_site = nullptr;
    Badge* badge_arm = nullptr;
    QFrame* card_trade = nullptr;
    QFrame* card_email = nullptr;
    QFrame* card_logs = nullptr;
    QFrame* card_state = nullptr;
    QFrame* card_chart = nullptr;
    QPlainTextEdit* txt_log = nullptr;
    QLabel* lbl_decision = nullptr;
    QLabel* lbl_action = nullptr;
    QLabel* lbl_position = nullptr;
    QLabel* lbl_sltp = nullptr;
    QLabel* lbl_equity = nullptr;
    QPushButton* btn_save = nullptr;
    QPushButton* btn_start = nullptr;
    QPushButton* btn_stop = nullptr;
    QPushButton* btn_test_email = nullptr;

    // The chart: its view and chart (figure and axes in one), and the download schedule.
    QChartView* _chart_canvas = nullptr;
    QChart* _chart_fig = nullptr;
    QLineSeries* _chart_line = nullptr;
    QPen _chart_line_pen;
    QDateTimeAxis* _chart_x_time = nullptr;
    QValueAxis* _chart_x_unit = nullptr;
    QValueAxis* _chart_y = nullptr;
    QGraphicsSimpleTextItem* _chart_no_data = nullptr;
    std::shared_ptr<std::atomic<bool>> _chart_fetching;
    double _chart_next_at = 0.0;
    std::optional<std::string> _chart_symbol;
    std::shared_ptr<ChartQueue> _chart_data_q;

    QTimer* _tick_timer = nullptr;
    QStyle* _indicator_style = nullptr;

    // Shows a text in a colour; a label whose text and colour are already these is not touched.
    void _show_value(QLabel* label, const QString& text, const char* color);
};

} // namespace pellomar
