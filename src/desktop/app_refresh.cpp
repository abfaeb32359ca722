// The periodic refresh: log view, site badge, status card and chart, every 120 ms after the end of the
// previous run. Nothing here waits: queues are polled, the engine's state comes as a copy and downloads
// run on a thread of their own.
#include "common/number_text.hpp"
#include "desktop/app.hpp"
#include "desktop/theme.hpp"
#include "desktop/widget_style.hpp"
#include "engine/trader_engine.hpp"
#include "signal/signal_poller.hpp"

#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>

namespace pellomar {

namespace {

// Every run sets every value; a label is touched only when its text or colour changes, so an idle window
// neither restyles nor repaints.
void set_value(QLabel* label, const QString& text, const char* colour) {
    ui::show_value(label, text, colour);
}

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace

void App::_drain_log() {
    QTextCursor end(txt_log->document());
    while (auto line = _log_q.try_pop()) {
        end.movePosition(QTextCursor::End);
        end.insertText(qs(*line + "\n"));
        txt_log->verticalScrollBar()->setValue(txt_log->verticalScrollBar()->maximum());
    }
}

void App::_refresh_site_badge() {
    _poll_connected = _poller->is_connected();
    if (_poll_connected)
        _set_badge(badge_site, QStringLiteral("SERVER: ONLINE"), THEME_SUCCESS);
    else
        _set_badge(badge_site, QStringLiteral("SERVER: OFFLINE"), THEME_WARNING);
}

void App::_refresh_status_card() {
    const UiState st = _engine->get_ui_state();
    const std::string dec = to_upper_ascii(st.decision.empty() ? "-" : st.decision);
    const std::string pos = to_upper_ascii(st.position.empty() ? "unknown" : st.position);
    const bool have_sl = st.have_sl;
    const bool have_tp = st.have_tp;
    const std::string act = st.last_action.empty() ? "-" : st.last_action;
    const double eq = st.est_equity_quote;

    if (dec == "BUY")
        set_value(lbl_decision, QStringLiteral("BUY"), THEME_SUCCESS);
    else if (dec == "SELL")
        set_value(lbl_decision, QStringLiteral("SELL"), THEME_DANGER);
    else if (dec == "HOLD")
        set_value(lbl_decision, QStringLiteral("HOLD"), THEME_WARNING);
    else
        set_value(lbl_decision, qs(dec), THEME_MUTED);

    try {
        set_value(lbl_action, qs(act), THEME_TEXT);
    } catch (...) {
    }

    if (pos == "LONG")
        set_value(lbl_position, QStringLiteral("LONG"), THEME_SUCCESS);
    else if (pos == "SHORT")
        set_value(lbl_position, QStringLiteral("SHORT"), THEME_DANGER);
    else if (pos == "FLAT")
        set_value(lbl_position, QStringLiteral("CHIUSA"), THEME_MUTED);
    else
        set_value(lbl_position, qs(pos), THEME_MUTED);

    const QString sltp = QStringLiteral("SL:%1  TP:%2")
                             .arg(have_sl ? QStringLiteral("ON") : QStringLiteral("OFF"),
                                  have_tp ? QStringLiteral("ON") : QStringLiteral("OFF"));
    set_value(lbl_sltp, sltp, (have_sl || have_tp) ? THEME_TEXT : THEME_MUTED);

    try {
        set_value(lbl_equity, qs(fixed(eq, 2)), THEME_TEXT);
    } catch (...) {
        set_value(lbl_equity, QStringLiteral("-"), THEME_MUTED);
    }
}

namespace {
// Each step of a refresh is cut short on its own: a failing one never keeps the others from running.
template <typename Step> void guarded(Step&& step) {
    try {
        step();
    } catch (...) {
    }
}
} // namespace

void App::_ui_tick() {
    guarded([this] { _drain_log(); });
    guarded([this] { _refresh_site_badge(); });
    guarded([this] { _refresh_status_card(); });
    try {
        if (_have_charts) {
            const std::string sym = pair_from_text(symbol_var.get());
            _schedule_chart(sym, BadRow::skip);
            while (auto item = _chart_data_q->try_pop()) {
                if (!_chart_fig) continue;
                if (item->has_data()) {
                    _draw_chart(*item, false);
                } else {
                    try {
                        _draw_no_data(sym);
                    } catch (...) {
                    }
                }
            }
        }
    } catch (...) {
    }
    // Restarting the one single-shot timer keeps exactly one pending run, however the run was called.
    if (_tick_timer) _tick_timer->start();
}

// One pass run inline at the end of the construction: no log lines yet (the first periodic run shows
// them), every step cut short on its own, and the first download fails as a whole on a bad row.
void App::_first_refresh() {
    guarded([this] { _refresh_site_badge(); });
    guarded([this] { _refresh_status_card(); });
    try {
        if (_have_charts) _schedule_chart(pair_from_text(symbol_var.get()), BadRow::fail_download);
        const std::optional<ChartItem> item = _chart_data_q->try_pop();
        if (item && _have_charts && item->has_data() && _chart_fig) _draw_chart(*item, true);
    } catch (...) {
    }
}

// At most one download at a time: a new one at once when the pair changed, else 30 s after the start of
// the previous one. A pair change during a download is noticed once it has ended.
void App::_schedule_chart(const std::string& sym, BadRow bad_row) {
    if (_chart_fetching->load()) return;
    const double now_ts = _endpoints.clock->now();
    if (_chart_symbol != sym) {
        _chart_symbol = sym;
        _chart_next_at = 0.0;
    }
    if (now_ts >= _chart_next_at) {
        _chart_fetching->store(true);
        _chart_next_at = now_ts + 30.0;
        _fetch_chart(sym, bad_row);
    }
}

} // namespace pellomar
