#include "desktop/app.hpp"

#include "common/ignore_failure.hpp"

#include "desktop/settings_store.hpp"
#include "desktop/theme.hpp"
#include "desktop/widget_style.hpp"
#include "engine/trader_engine.hpp"
#include "signal/signal_poller.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QPalette>
#include <QTimer>

#include <iostream>

namespace pellomar {

namespace {

std::filesystem::path log_file_in(const std::filesystem::path& folder) {
    return folder.empty() ? std::filesystem::path(LOG_FILE) : folder / LOG_FILE;
}

EngineOptions engine_options(const Endpoints& e) {
    EngineOptions options;
    options.exchange.base_url = e.exchange_base_url;
    options.exchange.clock = e.worker_clock;
    options.clock = e.worker_clock;
    options.mail_ca_file = e.smtp_ca_file;
    options.mail_timeout_s = e.smtp_timeout_s;
    return options;
}

// Only objects are signals; anything else the site may answer never reaches the engine.
void hand_off_signal(SignalQueue& queue, const json& payload) noexcept {
    // Dropped: a payload the queue cannot take (out of memory); the poller goes on with the next answer.
    ignore_failure([&] {
        if (payload.is_object()) queue.push(payload);
    });
}

PollerOptions poller_options(const Endpoints& e) {
    PollerOptions options;
    options.clock = e.worker_clock;
    return options;
}

} // namespace

App::App(Endpoints endpoints)
    : QWidget(nullptr), _endpoints(std::move(endpoints)),
      _log_channel(std::make_shared<LogChannel>(log_file_in(_endpoints.log_dir), _endpoints.clock)),
      _log_q(_log_channel->queue), _form(std::make_shared<FormValues>()), api_key_var(_form->api_key_var),
      api_secret_var(_form->api_secret_var), symbol_var(_form->symbol_var), sl_pct_var(_form->sl_pct_var),
      tp_pct_var(_form->tp_pct_var), leverage_var(_form->leverage_var), margin_mode_var(_form->margin_mode_var),
      auto_borrow_var(_form->auto_borrow_var), auto_repay_var(_form->auto_repay_var),
      email_enabled_var(_form->email_enabled_var), email_provider_var(_form->email_provider_var),
      smtp_host_var(_form->smtp_host_var), smtp_port_var(_form->smtp_port_var), smtp_secure_var(_form->smtp_secure_var),
      smtp_user_var(_form->smtp_user_var), smtp_pass_var(_form->smtp_pass_var), mail_to_var(_form->mail_to_var) {
    _have_charts = qt_charts_built() && _endpoints.charts_enabled;

    setWindowTitle(QString::fromUtf8(APP_NAME));

    // The icon lives beside the program, whatever the working directory; a missing or unreadable file
    // leaves Qt's default (Qt reports that by the result of load, it throws nothing).
    const QString icon = QDir(QCoreApplication::applicationDirPath()).filePath("assets/pellomar_icon.png");
    QPixmap image;
    if (QFileInfo::exists(icon) && image.load(icon)) {
        _icon_img = image;
        setWindowIcon(QIcon(*_icon_img));
    }

    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, qcolor(THEME_BG));
    setPalette(palette);
    // One style sheet for the whole window; widgets select its rules by their look properties.
    setStyleSheet(ui::window_style_sheet());
    resize(1120, 780);
    setMinimumSize(1040, 740);

    _sig_q = std::make_shared<SignalQueue>();

    _store = std::make_unique<SettingsStore>(SETTINGS_APP_NAME, _endpoints.credentials, _endpoints.home);
    _settings = _store->load();

    // The worker threads reach the window only through these callables, which hold shared parts and never
    // the window itself: a worker may still call them while the window is being destroyed.
    const std::shared_ptr<LogChannel> channel = _log_channel;
    const LogSink log_sink = [channel](const std::string& msg) { channel->log(msg); };
    const std::shared_ptr<SignalQueue> signal_queue = _sig_q;
    const SignalCallback on_signal = [signal_queue](const json& payload) { hand_off_signal(*signal_queue, payload); };
    _poller = std::make_shared<SignalPoller>(_endpoints.site_base_url, log_sink, on_signal, 1.2, 5.0,
                                             poller_options(_endpoints));

    const std::shared_ptr<FormValues> form = _form;
    const SettingsGetter settings_getter = [form] { return collect_settings(*form); };
    const std::weak_ptr<SignalPoller> poller = _poller;
    const SiteConnectedGetter site_connected = [poller] {
        const auto p = poller.lock();
        return p ? p->is_connected() : false;
    };
    _engine =
        std::make_shared<TraderEngine>(settings_getter, log_sink, _sig_q, site_connected, engine_options(_endpoints));

    _build_ui();
    _load_into_ui(_settings);

    _poller->start();
    _engine->start();

    // Without the timer (tests that run each refresh themselves) nothing refreshes the window on its own.
    if (_endpoints.periodic_refresh) {
        _tick_timer = new QTimer(this);
        _tick_timer->setSingleShot(true);
        _tick_timer->setInterval(120);
        connect(_tick_timer, &QTimer::timeout, this, [this] { _ui_tick(); });
    }

    _first_refresh();
    if (_tick_timer) _tick_timer->start();
}

App::~App() {
    // Flags only: the workers end on their own, holding what they still use.
    if (_engine) _engine->stop();
    if (_poller) _poller->stop();
}

// Stopping sets the engine's and the poller's flags and cannot fail; nobody waits for the threads.
void App::on_close() {
    _engine->stop();
    _poller->stop();
}

void App::closeEvent(QCloseEvent* event) {
    on_close();
    if (_tick_timer) _tick_timer->stop();
    event->accept();
}

void App::_log(const std::string& msg) const {
    _log_channel->log(msg);
}

void App::_on_signal_from_site(const json& payload) const {
    hand_off_signal(*_sig_q, payload);
}

bool App::_site_connected() const {
    return _poller ? _poller->is_connected() : false;
}

void App::_show_error(const std::string& title, const std::string& text) {
    if (_endpoints.show_error)
        _endpoints.show_error(this, title, text);
    else
        qt_error_box(this, title, text);
}

// Button handlers must not let an error into Qt's event loop: it is reported the way a toolkit reports
// errors of event handlers, and the window stays usable.
void App::_guarded(const std::function<void()>& action) noexcept {
    try {
        action();
    } catch (...) {
        // Dropped: a report that fails in turn (out of memory, a closed standard error); nothing may
        // reach Qt's event loop.
        ignore_failure([&] {
            const std::string report = error_report(std::current_exception());
            if (_endpoints.report)
                _endpoints.report(report);
            else
                std::cerr << "Exception in event handler\n" << report << std::flush;
        });
    }
}

} // namespace pellomar
