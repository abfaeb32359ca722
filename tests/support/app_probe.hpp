#pragma once

// The tests' one way into the window's state. Widgets are found by their object names, as a user of the
// window would point at them; what has no widget (engine, queues, chart schedule, form values) is reached
// through AppProbe, the one friend of App.
#include "desktop/app.hpp"

#include <QString>

#include <stdexcept>
#include <string>

namespace pellomar::testing {

// The window's widget of type W named `name`; throws when there is none.
template <typename W> W* ui(App& app, const char* name) {
    W* widget = app.findChild<W*>(QString::fromLatin1(name));
    if (widget == nullptr) throw std::logic_error(std::string("the window has no widget named ") + name);
    return widget;
}

class AppProbe {
public:
    explicit AppProbe(App& app) : _app(app) {}

    std::shared_ptr<TraderEngine>& engine() { return _app._engine; }
    std::shared_ptr<SignalPoller>& poller() { return _app._poller; }
    json& settings() { return _app._settings; }
    bool poll_connected() const { return _app._poll_connected; }
    bool have_charts() const { return _app._have_charts; }
    const std::optional<QPixmap>& icon_img() const { return _app._icon_img; }
    ThreadSafeQueue<std::string>& log_q() { return _app._log_q; }
    QTimer* tick_timer() { return _app._tick_timer; }

    QChart* chart_fig() { return _app._chart_fig; }
    QChartView* chart_canvas() { return _app._chart_canvas; }
    QLineSeries* chart_line() { return _app._chart_line; }
    QGraphicsSimpleTextItem* chart_no_data() { return _app._chart_no_data; }
    std::shared_ptr<std::atomic<bool>>& chart_fetching() { return _app._chart_fetching; }
    std::shared_ptr<ChartQueue>& chart_data_q() { return _app._chart_data_q; }

    StringVar& api_key_var() { return _app.api_key_var; }
    StringVar& api_secret_var() { return _app.api_secret_var; }
    StringVar& symbol_var() { return _app.symbol_var; }
    StringVar& sl_pct_var() { return _app.sl_pct_var; }
    StringVar& tp_pct_var() { return _app.tp_pct_var; }
    StringVar& leverage_var() { return _app.leverage_var; }
    StringVar& margin_mode_var() { return _app.margin_mode_var; }
    BooleanVar& auto_borrow_var() { return _app.auto_borrow_var; }
    BooleanVar& auto_repay_var() { return _app.auto_repay_var; }
    BooleanVar& email_enabled_var() { return _app.email_enabled_var; }
    StringVar& email_provider_var() { return _app.email_provider_var; }
    StringVar& smtp_host_var() { return _app.smtp_host_var; }
    StringVar& smtp_port_var() { return _app.smtp_port_var; }
    BooleanVar& smtp_secure_var() { return _app.smtp_secure_var; }
    StringVar& smtp_user_var() { return _app.smtp_user_var; }
    StringVar& smtp_pass_var() { return _app.smtp_pass_var; }
    StringVar& mail_to_var() { return _app.mail_to_var; }

private:
    App& _app;
};

inline AppProbe probe(App& app) {
    return AppProbe(app);
}

} // namespace pellomar::testing
