/*
 * Checks what one refresh of the window, a call of _ui_tick, brings to the screen. The engine's
 * UiState goes to the five status labels, the queued log lines to the text view, and the time of
 * the poller's last good answer to the site badge. The tests change these sources through the
 * access helpers, run the tick themselves and read the widgets back. Two further tests check that
 * a refresh without news causes no restyling or painting, and that the window's own timer keeps
 * the refresh going.
 */
#include "desktop/theme.hpp"
#include "engine/trader_engine.hpp"
#include "signal/signal_poller.hpp"
#include "support/engine_access.hpp"
#include "support/poller_access.hpp"
#include "window_fixture.hpp"

#include <QEvent>
#include <QScrollBar>
#include <QTimer>

#include <gmock/gmock.h>

#include <map>
#include <vector>

namespace pellomar::testing {
namespace {

class WindowRefresh : public WindowTest {
protected:
    // Replaces the whole record, so no field of an earlier case survives into the next. The lambda
    // holds state by reference and must therefore run before change_ui_state returns.
    static void publish(App& app, const UiState& state) {
        TraderEngineTestAccess::change_ui_state(*probe(app).engine(), [&](UiState& ui) { ui = state; });
    }
};

// Counts, per widget, the events by which Qt restyles or repaints it.
class RestyleCounter : public QObject {
public:
    // Counting starts from zero here, so whatever the widget went through before does not matter.
    void watch(QWidget* widget) {
        widget->installEventFilter(this);
        counts[widget] = 0;
    }
    // Qt calls this before the widget itself receives the event.
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::StyleChange:
        case QEvent::PaletteChange:
        case QEvent::FontChange:
        case QEvent::Polish:
        case QEvent::Paint:
            ++counts[watched];
            break;
        default:
            break;
        }
        // False passes the event on; true would swallow it, and the widget would no longer restyle
        // or paint.
        return false;
    }
    std::map<QObject*, int> counts;
};

// The text and theme colour one label is expected to have after a refresh.
struct Shown {
    QString text;
    const char* colour;
};

TEST_F(WindowRefresh, TheStatusCardShowsTheEnginesRecordInItsColours) {
    auto app = make_app();
    struct Case {
        const char* name;
        UiState state;
        Shown decision, action, position, sltp, equity;
    };
    // The position comes before the action here, while the expected values in Case list the action
    // first.
    const auto state = [](std::string decision, std::string position, std::string action, bool sl, bool tp,
                          double equity) {
        UiState s;
        s.decision = std::move(decision);
        s.position = std::move(position);
        s.last_action = std::move(action);
        s.have_sl = sl;
        s.have_tp = tp;
        s.est_equity_quote = equity;
        return s;
    };
    // Decision and position are shown in capitals, the action as it is. An empty decision or
    // action becomes "-", an empty position "UNKNOWN", and "flat" reads "CHIUSA". Unknown words
    // such as "hedged" are shown in the muted colour. One active SL or TP is enough for the normal
    // text colour. Equity is rounded to two decimals: -3.456 gives "-3.46" and 0.004 gives "0.00".
    const std::vector<Case> cases = {
        {"initial",
         UiState{},
         {"-", THEME_MUTED},
         {"-", THEME_TEXT},
         {"UNKNOWN", THEME_MUTED},
         {"SL:OFF  TP:OFF", THEME_MUTED},
         {"0.00", THEME_TEXT}},
        {"long",
         state("buy", "long", "OPEN BUY", true, true, 1234.5),
         {"BUY", THEME_SUCCESS},
         {"OPEN BUY", THEME_TEXT},
         {"LONG", THEME_SUCCESS},
         {"SL:ON  TP:ON", THEME_TEXT},
         {"1234.50", THEME_TEXT}},
        {"short",
         state("SELL", "short", "OPEN SELL", true, false, 12.5),
         {"SELL", THEME_DANGER},
         {"OPEN SELL", THEME_TEXT},
         {"SHORT", THEME_DANGER},
         {"SL:ON  TP:OFF", THEME_TEXT},
         {"12.50", THEME_TEXT}},
        {"hold flat",
         state("hold", "flat", "NO ACTION", false, true, -3.456),
         {"HOLD", THEME_WARNING},
         {"NO ACTION", THEME_TEXT},
         {"CHIUSA", THEME_MUTED},
         {"SL:OFF  TP:ON", THEME_TEXT},
         {"-3.46", THEME_TEXT}},
        {"empty texts",
         state("", "", "", false, false, 0.0),
         {"-", THEME_MUTED},
         {"-", THEME_TEXT},
         {"UNKNOWN", THEME_MUTED},
         {"SL:OFF  TP:OFF", THEME_MUTED},
         {"0.00", THEME_TEXT}},
        {"other texts",
         state("wait", "hedged", "Close (bg)", false, false, 0.004),
         {"WAIT", THEME_MUTED},
         {"Close (bg)", THEME_TEXT},
         {"HEDGED", THEME_MUTED},
         {"SL:OFF  TP:OFF", THEME_MUTED},
         {"0.00", THEME_TEXT}},
    };
    // All cases run on the same window, so each refresh must also replace the texts and colours
    // left by the case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish(*app, c.state);
        app->_ui_tick();
        const std::vector<std::pair<QLabel*, Shown>> expected = {{ui<QLabel>(*app, "lbl_decision"), c.decision},
                                                                 {ui<QLabel>(*app, "lbl_action"), c.action},
                                                                 {ui<QLabel>(*app, "lbl_position"), c.position},
                                                                 {ui<QLabel>(*app, "lbl_sltp"), c.sltp},
                                                                 {ui<QLabel>(*app, "lbl_equity"), c.equity}};
        for (const auto& [label, shown] : expected) {
            EXPECT_EQ(label->text(), shown.text);
            EXPECT_EQ(text_colour(label), qcolor(shown.colour)) << label->text().toStdString();
        }
    }
}

TEST_F(WindowRefresh, FortyQueuedLinesAllAppearInOneRunInOrderScrolledToTheLast) {
    auto app = make_app();
    // This first run brings any lines already waiting into the view, so that before includes them.
    app->_ui_tick();
    const std::size_t before = view_lines(*app).size();
    for (int i = 0; i < 40; ++i)
        app->_log("line " + std::to_string(i) + " " + std::string(60, '-'));
    app->_ui_tick();
    std::vector<std::string> mine;
    for (const std::string& line : view_lines(*app))
        if (line.rfind("line ", 0) == 0) mine.push_back(line.substr(0, line.find(' ', 5)));
    // Stops the test on a wrong count, because the loop below indexes 40 elements.
    ASSERT_EQ(mine.size(), 40u);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(mine[static_cast<std::size_t>(i)], "line " + std::to_string(i));
    // At least, not exactly, 40 more: other lines may arrive in the meantime.
    EXPECT_GE(view_lines(*app).size(), before + 40);
    EXPECT_TRUE(probe(*app).log_q().empty());
    QScrollBar* bar = ui<QPlainTextEdit>(*app, "txt_log")->verticalScrollBar();
    // Without this check an unfilled view would pass the next one as well, with value and maximum
    // both 0.
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(WindowRefresh, TheSiteBadgeFollowsThePollerOnEveryRun) {
    auto app = make_app();
    SignalPollerTestAccess::last_ok(*probe(*app).poller()) = worker_clock->now();
    app->_ui_tick();
    EXPECT_TRUE(probe(*app).poll_connected());
    EXPECT_EQ(ui<Badge>(*app, "badge_site")->_label->text(), "SERVER: ONLINE");
    EXPECT_EQ(text_colour(ui<Badge>(*app, "badge_site")->_label), qcolor(THEME_SUCCESS));
    // Only this value changes between the two runs, so the switch to offline comes from the
    // poller's state alone.
    SignalPollerTestAccess::last_ok(*probe(*app).poller()) = 0.0;
    app->_ui_tick();
    EXPECT_FALSE(probe(*app).poll_connected());
    EXPECT_EQ(ui<Badge>(*app, "badge_site")->_label->text(), "SERVER: OFFLINE");
    EXPECT_EQ(text_colour(ui<Badge>(*app, "badge_site")->_label), qcolor(THEME_WARNING));
}

// Every run sets both badges' and the five values' texts and colours; what did not change must not be
// restyled or repainted, or the idle window spends its time polishing.
TEST_F(WindowRefresh, AnIdleRefreshRestylesAndRepaintsNothingAndAChangeStillShows) {
    auto app = make_app();
    // Hidden widgets get no paint events, so without this the zero counts below would prove
    // nothing about painting.
    app->show();
    app->_ui_tick();
    // Delivers the styling and painting still pending from the start, before the counter is
    // attached.
    QApplication::processEvents();
    RestyleCounter counter;
    std::vector<QWidget*> watched;
    // A badge and the label inside it are separate widgets, and each could be restyled on its own.
    for (const char* name : {"badge_site", "badge_arm"}) {
        watched.push_back(ui<Badge>(*app, name));
        watched.push_back(ui<Badge>(*app, name)->_label);
    }
    for (const char* name : {"lbl_decision", "lbl_action", "lbl_position", "lbl_sltp", "lbl_equity"})
        watched.push_back(ui<QLabel>(*app, name));
    for (QWidget* widget : watched)
        counter.watch(widget);

    // Qt delivers repaints later through the event loop; without processEvents after each tick
    // they would not be counted.
    for (int i = 0; i < 5; ++i) {
        app->_ui_tick();
        QApplication::processEvents();
    }
    for (QWidget* widget : watched)
        EXPECT_EQ(counter.counts[widget], 0)
            << widget->objectName().toStdString() << " " << widget->metaObject()->className();

    // A change reaches only the widgets it concerns, in the new colour.
    Badge* site = ui<Badge>(*app, "badge_site");
    SignalPollerTestAccess::last_ok(*probe(*app).poller()) = worker_clock->now();
    app->_ui_tick();
    QApplication::processEvents();
    EXPECT_EQ(site->_label->text(), "SERVER: ONLINE");
    EXPECT_EQ(text_colour(site->_label), qcolor(THEME_SUCCESS));
    // Reads a pixel at the left edge, halfway down, to see the colour on the badge itself and not
    // just on its label.
    EXPECT_EQ(pixel(site, 0, site->height() / 2), qcolor(THEME_SUCCESS));
    // Also shows that the counter does notice a restyle, so the zeros above mean something.
    EXPECT_GT(counter.counts[site->_label], 0);
    EXPECT_EQ(counter.counts[ui<Badge>(*app, "badge_arm")->_label], 0);
    EXPECT_EQ(counter.counts[ui<QLabel>(*app, "lbl_decision")], 0);
}

// Without any call from the test, the refresh keeps running on its own timer, as in the program.
TEST_F(WindowRefresh, TheRefreshRunsAgainAndAgainOnItsOwn) {
    Endpoints e = endpoints();
    // Set before the window is built from these endpoints; until both lines have appeared, the
    // test makes no tick of its own.
    e.periodic_refresh = true;
    App app(e);
    app._log("first");
    ASSERT_TRUE(wait_until([&] { return ui<QPlainTextEdit>(app, "txt_log")->toPlainText().contains("first"); }));
    // Logged only once "first" is visible, so it needs a later run: a timer that fired just once
    // would fail here.
    app._log("second");
    ASSERT_TRUE(wait_until([&] { return ui<QPlainTextEdit>(app, "txt_log")->toPlainText().contains("second"); }));
    // One pending run at a time, whoever started the run.
    app._ui_tick();
    ASSERT_NE(probe(app).tick_timer(), nullptr);
    EXPECT_TRUE(probe(app).tick_timer()->isActive());
    // A single-shot timer does not repeat, so each run has to start it again; the next one then
    // follows 120 ms later.
    EXPECT_TRUE(probe(app).tick_timer()->isSingleShot());
    EXPECT_EQ(probe(app).tick_timer()->interval(), 120);
}

} // namespace
} // namespace pellomar::testing
