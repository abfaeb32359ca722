// The periodic refresh: log view, site badge, status card and chart, every 120 ms after the end of the
// previous run. Nothing here waits: queues are polled, the engine's state comes as a copy and downloads
// run on a thread of their own.
#include "common/ignore_failure.hpp"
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

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace

void App::_drain_log() {
    auto line = _log_q.try_pop();
    if (!line) return;
    QTextCursor end(txt_log->document());
    for (; line; line = _log_q.try_pop()) {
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

// Every run sets every value; a label is touched only when its text or colour changes, so an idle window
// neither restyles nor repaints.
void App::_refresh_status_card() {
    const UiState st = _engine->get_ui_state();
    const std::string dec = to_upper_ascii(st.decision.empty() ? "-" : st.decision);
    const std::string pos = to_upper_ascii(st.position.empty() ? "unknown" : st.position);
    const bool have_sl = st.have_sl;
    const bool have_tp = st.have_tp;
    const std::string act = st.last_action.empty() ? "-" : st.last_action;
    const double eq = st.est_equity_quote;

    if (dec == "BUY")
        _show_value(lbl_decision, QStringLiteral("BUY"), THEME_SUCCESS);
    else if (dec == "SELL")
        _show_value(lbl_decision, QStringLiteral("SELL"), THEME_DANGER);
    else if (dec == "HOLD")
        _show_value(lbl_decision, QStringLiteral("HOLD"), THEME_WARNING);
    else
        _show_value(lbl_decision, qs(dec), THEME_MUTED);

    // Dropped at this label: a text it cannot take (out of memory); the other values still show.
    ignore_failure([&] { _show_value(lbl_action, qs(act), THEME_TEXT); });

    if (pos == "LONG")
        _show_value(lbl_position, QStringLiteral("LONG"), THEME_SUCCESS);
    else if (pos == "SHORT")
        _show_value(lbl_position, QStringLiteral("SHORT"), THEME_DANGER);
    else if (pos == "FLAT")
        _show_value(lbl_position, QStringLiteral("CHIUSA"), THEME_MUTED);
    else
        _show_value(lbl_position, qs(pos), THEME_MUTED);

    const QString sltp = QStringLiteral("SL:%1  TP:%2")
                             .arg(have_sl ? QStringLiteral("ON") : QStringLiteral("OFF"),
                                  have_tp ? QStringLiteral("ON") : QStringLiteral("OFF"));
    _show_value(lbl_sltp, sltp, (have_sl || have_tp) ? THEME_TEXT : THEME_MUTED);

    try {
        _show_value(lbl_equity, qs(fixed(eq, 2)), THEME_TEXT);
    } catch (...) {
        // A value that does not format as a number shows as "-".
        _show_value(lbl_equity, QStringLiteral("-"), THEME_MUTED);
    }
}

// Each step is cut short on its own by a failure, which is dropped: a step that fails never keeps the
// others, or the next run, from running.
void App::_ui_tick() {
    // Dropped: a line the view rejects; the lines still queued wait for the next run.
    ignore_failure([this] { _drain_log(); });
    // Dropped: the badge keeps what it showed.
    ignore_failure([this] { _refresh_site_badge(); });
    // Dropped: the status values not yet set keep what they showed.
    ignore_failure([this] { _refresh_status_card(); });
    // Dropped: a failure while scheduling or drawing an item with data; items still queued wait for the
    // next run.
    ignore_failure([this] {
        if (_have_charts) {
            const std::string sym = pair_from_text(symbol_var.get());
            _schedule_chart(sym, BadRow::skip);
            while (auto item = _chart_data_q->try_pop()) {
                if (!_chart_fig) continue;
                if (item->has_data()) {
                    _draw_chart(*item, false);
                } else {
                    // Dropped: a no-data item that cannot be drawn ends that item only.
                    ignore_failure([&] { _draw_no_data(sym); });
                }
            }
        }
    });
    // Restarting the one single-shot timer keeps exactly one pending run, however the run was called.
    if (_tick_timer) _tick_timer->start();
}

// One pass run inline at the end of the construction: no log lines yet (the first periodic run shows
// them), every step cut short on its own, and the first download fails as a whole on a bad row.
void App::_first_refresh() {
    // Dropped, step by step: the construction completes whatever a step of its first refresh meets.
    ignore_failure([this] { _refresh_site_badge(); });
    ignore_failure([this] { _refresh_status_card(); });
    ignore_failure([this] {
        if (_have_charts) _schedule_chart(pair_from_text(symbol_var.get()), BadRow::fail_download);
        const std::optional<ChartItem> item = _chart_data_q->try_pop();
        if (item && _have_charts && item->has_data() && _chart_fig) _draw_chart(*item, true);
    });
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
