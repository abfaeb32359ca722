/*
 * Checks how the window's price chart is fed and drawn, with a fake exchange answering the candle
 * requests and a manual clock deciding when a download is due. A download runs apart from the
 * window thread and leaves its result for a refresh; the test runs each refresh itself through
 * `_ui_tick`. One tick both draws what has arrived and starts a download that is due, so a test
 * waits for the fetching flag to clear and then ticks once more. The first answer must be set
 * before the window is made, because construction already starts a download.
 */
#include "desktop/theme.hpp"
#include "window_fixture.hpp"

#include <gmock/gmock.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#ifdef PELLOMAR_TEST_QT_CHARTS
#include <QChart>
#include <QChartView>
#include <QGraphicsSimpleTextItem>
#include <QLineSeries>
#endif

namespace pellomar::testing {
namespace {

using ::testing::ElementsAre;

// A whole multiple of 300'000 ms, so the first candle opens on a five-minute boundary.
constexpr long long T0 = 1'700'000'100'000;

// `close` is json rather than text so that a test can put a word or null at index 4, where the
// chart takes its value from. The last field ends the candle one millisecond before the next one
// opens: 300'000 - 1 = 299'999.
json candle(long long open_ms, json close) {
    return json::array({open_ms, "1.0", "2.0", "0.5", std::move(close), "10.0", open_ms + 299'999});
}

// Closes climb by 1.0 a row: with the default start, row 2 opens at T0 + 600'000 and closes at
// "102.000000".
json candles(int count, double first_close = 100.0) {
    json rows = json::array();
    for (int i = 0; i < count; ++i)
        rows.push_back(candle(T0 + i * 300'000LL, std::to_string(first_close + i)));
    return rows;
}

// Holds every candle answer until the test lets it go: a download that stays in progress.
class Gate {
public:
    // The predicate makes a spurious wake-up harmless and lets a call made after `open` return at
    // once; the gate does not close again.
    void wait() {
        std::unique_lock lock(_mutex);
        _cv.wait(lock, [&] { return _open; });
    }
    void open() {
        {
            // The flag changes under the lock, so a waiter that has just found it false cannot
            // miss the notification that follows.
            std::lock_guard lock(_mutex);
            _open = true;
        }
        _cv.notify_all();
    }
    // An ASSERT that leaves the test early still lets a waiting answer go.
    ~Gate() { open(); }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _open = false;
};

class WindowChart : public WindowTest {
protected:
    // Runs before the test makes its window. A test that sets no answer of its own gets 288
    // candles of five minutes, which is one day.
    void SetUp() override { answer(FakeResponse::json_body(candles(288))); }

    void answer(FakeResponse response) {
        exchange.on("GET", "/api/v3/klines", [response](auto&) { return response; });
    }

    // A request counts from its arrival, not from its answer: a download held at a gate is already
    // in the list.
    std::vector<RecordedRequest> downloads() const { return exchange.requests_to("/api/v3/klines"); }

    // Waits only for the flag; nothing is drawn yet. The ASSERT returns from this helper alone, so
    // after a timeout the test itself goes on.
    static void finish_download(App& app) {
        ASSERT_TRUE(wait_until([&] { return !probe(app).chart_fetching()->load(); }));
    }

    // One refresh after the running download has ended: it draws what arrived.
    static void tick_after_download(App& app) {
        finish_download(app);
        app._ui_tick();
    }

#ifdef PELLOMAR_TEST_QT_CHARTS
    // Null unless the chart holds exactly one series and that one is visible, so tests check the
    // result before they use it.
    static QLineSeries* line(App& app) {
        const auto series = probe(app).chart_fig()->series();
        return series.size() == 1 && series.front()->isVisible() ? qobject_cast<QLineSeries*>(series.front()) : nullptr;
    }
    static bool shows_no_data(App& app) {
        return probe(app).chart_no_data()->isVisible() && probe(app).chart_line()->count() == 0;
    }
    static void screenshot(App& app, const char* name) {
        const char* dir = std::getenv("PELLOMAR_SCREENSHOT_DIR");
        // Pictures are optional: without the environment variable the window is not even shown.
        if (!dir) return;
        app.show();
        QApplication::processEvents();
        app.grab().save(QString(dir) + "/" + name);
    }
#endif
};

#ifdef PELLOMAR_TEST_QT_CHARTS

// The ticks come 0, 29.9 and 30.0 seconds after the start, and only the last of them starts a
// second download. The clock then stands still, so the third and fourth downloads can only come
// from the changed pair.
TEST_F(WindowChart, DownloadsAtStartThenEveryThirtySecondsAndAtOnceForANewPair) {
    auto app = make_app(true);
    tick_after_download(*app);
    ASSERT_EQ(downloads().size(), 1u);
    const RecordedRequest first = downloads()[0];
    EXPECT_EQ(first.query, "symbol=BTCUSDC&interval=5m&limit=288");
    EXPECT_FALSE(first.has_header("X-MBX-APIKEY"));
    ASSERT_NE(line(*app), nullptr);
    EXPECT_EQ(line(*app)->count(), 288);
    EXPECT_EQ(line(*app)->at(2), QPointF(static_cast<double>(T0 + 600'000), 102.0));
    EXPECT_EQ(probe(*app).chart_fig()->title(), "BTCUSDC");
    screenshot(*app, "pellomar_chart.png");

    clock->advance(29.9);
    app->_ui_tick();
    EXPECT_EQ(downloads().size(), 1u);
    clock->advance(0.1);
    app->_ui_tick();
    finish_download(*app);
    EXPECT_EQ(downloads().size(), 2u);

    // A new pair downloads at once, read from the form as the record would have it.
    type_into(*app, "Pair (e.g. BTCUSDC)", " ethusdt ");
    app->_ui_tick();
    finish_download(*app);
    ASSERT_EQ(downloads().size(), 3u);
    EXPECT_EQ(downloads()[2].param("symbol"), "ETHUSDT");
    // An emptied entry counts as BTCUSDC, which is again a change from ETHUSDT.
    type_into(*app, "Pair (e.g. BTCUSDC)", "");
    app->_ui_tick();
    finish_download(*app);
    ASSERT_EQ(downloads().size(), 4u);
    EXPECT_EQ(downloads()[3].param("symbol"), "BTCUSDC");
}

TEST_F(WindowChart, APairChangedDuringADownloadIsFetchedOnceItEndsAndAFailureShowsTheFormsPair) {
    // Each pair's answer waits for its own gate: the test decides when each download ends.
    Gate old_pair;
    Gate new_pair;
    exchange.on("GET", "/api/v3/klines", [&old_pair, &new_pair](const RecordedRequest& r) {
        if (r.param("symbol") == "BTCUSDC") {
            old_pair.wait();
            return FakeResponse::json_body({{"code", -1121}, {"msg", "Invalid symbol."}}, 400);
        }
        new_pair.wait();
        return FakeResponse::json_body(candles(2));
    });
    auto app = make_app(true);
    ASSERT_TRUE(wait_until([&] { return downloads().size() == 1; }));
    type_into(*app, "Pair (e.g. BTCUSDC)", "solusdc");
    // Two reasons for a download now exist, a new pair and more than 30 seconds, yet neither tick
    // may start one while the first is still running.
    clock->advance(45.0);
    app->_ui_tick();
    app->_ui_tick();
    EXPECT_EQ(downloads().size(), 1u);
    EXPECT_TRUE(probe(*app).chart_fetching()->load());

    // The failed answer was for BTCUSDC, but the title follows the pair that is in the form now.
    old_pair.open();
    tick_after_download(*app);
    EXPECT_TRUE(shows_no_data(*app));
    EXPECT_EQ(probe(*app).chart_fig()->title(), "SOLUSDC");
    EXPECT_EQ(probe(*app).chart_no_data()->text(), "NO DATA");
    EXPECT_EQ(probe(*app).chart_no_data()->brush().color(), qcolor(THEME_MUTED));
    screenshot(*app, "pellomar_chart_no_data.png");
    // The same run started the download of the new pair, which the next run draws.
    EXPECT_TRUE(probe(*app).chart_fetching()->load());
    new_pair.open();
    tick_after_download(*app);
    ASSERT_EQ(downloads().size(), 2u);
    EXPECT_EQ(downloads()[1].param("symbol"), "SOLUSDC");
    ASSERT_NE(line(*app), nullptr);
    EXPECT_EQ(line(*app)->count(), 2);
    EXPECT_EQ(probe(*app).chart_fig()->title(), "SOLUSDC");
}

// What the exchange answers and what the chart shows after a periodic download.
TEST_F(WindowChart, ThePeriodicDownloadSkipsBadRowsAndShowsNoDataWhenNothingIsLeft) {
    auto app = make_app(true);
    tick_after_download(*app);
    json one_bad = candles(4);
    one_bad[1][4] = "n/a";
    // Three kinds of unusable row: a close that is no number, a row too short to have a close, and
    // a null close.
    json all_bad = json::array({candle(T0, "x"), json::array({T0, "1"}), candle(T0 + 1, nullptr)});
    struct Case {
        const char* name;
        FakeResponse answer;
        int points; // -1: NO DATA
    };
    // The last case swaps the types, with the time as text and the close as a number, and has only
    // five fields, yet still gives a point. Coming after four failures, it also shows that the
    // line returns after "NO DATA".
    const std::vector<Case> cases = {
        {"one bad close", FakeResponse::json_body(one_bad), 3},
        {"error status", FakeResponse::json_body({{"code", -1121}, {"msg", "Invalid symbol."}}, 400), -1},
        {"every row bad", FakeResponse::json_body(all_bad), -1},
        {"empty list", FakeResponse::json_body(json::array()), -1},
        {"not JSON", FakeResponse{200, "<html>busy</html>", "text/html", {}, 0.0}, -1},
        {"texts for numbers",
         FakeResponse::json_body(json::array({json::array({"1700000100000", "1", "2", "0", 5.5})})), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.answer);
        // The new answer is in place before the download falls due; the first tick starts it and
        // the second draws it.
        clock->advance(30.0);
        app->_ui_tick();
        tick_after_download(*app);
        if (c.points < 0) {
            EXPECT_TRUE(shows_no_data(*app));
            EXPECT_EQ(probe(*app).chart_fig()->title(), "BTCUSDC");
        } else {
            ASSERT_NE(line(*app), nullptr);
            EXPECT_EQ(line(*app)->count(), c.points);
            EXPECT_FALSE(probe(*app).chart_no_data()->isVisible());
        }
    }
}

TEST_F(WindowChart, TheFirstDownloadFailsWholeOnOneBadRowAndTheNextComesThirtySecondsLater) {
    json one_bad = candles(4);
    // Only this row's open time is bad, text that is no whole number, yet the first download shows
    // none of the other three rows.
    one_bad[2][0] = "12.5";
    // The answer waits until the window is built: the refresh at the end of the construction never finds
    // an item without data there, whatever the speed of the download.
    Gate built;
    exchange.on("GET", "/api/v3/klines", [&built, one_bad](const RecordedRequest&) {
        built.wait();
        return FakeResponse::json_body(one_bad);
    });
    auto app = make_app(true);
    built.open();
    tick_after_download(*app);
    EXPECT_TRUE(shows_no_data(*app));
    EXPECT_EQ(probe(*app).chart_fig()->title(), "BTCUSDC");

    // A failure does not bring the next download forward: 29 seconds is too early, 30 is on time.
    // The gate is open by now, so the same four rows come back without waiting.
    clock->advance(29.0);
    app->_ui_tick();
    EXPECT_EQ(downloads().size(), 1u);
    clock->advance(1.0);
    app->_ui_tick();
    tick_after_download(*app);
    EXPECT_EQ(downloads().size(), 2u);
    // The periodic download only skips that row.
    ASSERT_NE(line(*app), nullptr);
    EXPECT_EQ(line(*app)->count(), 3);
}

// The first refresh draws an item that is already there, with the accent line, and never "NO DATA".
TEST_F(WindowChart, TheFirstRefreshDrawsDataInTheAccentColourAndSkipsItemsWithoutData) {
    // The answer waits until the window is built, so the item is there for the refresh called below.
    Gate built;
    exchange.on("GET", "/api/v3/klines", [&built](const RecordedRequest&) {
        built.wait();
        return FakeResponse::json_body(candles(288));
    });
    auto app = make_app(true);
    EXPECT_EQ(probe(*app).chart_line()->count(), 0);
    built.open();
    // Waits without a tick, so the item is still queued when `_first_refresh` runs.
    finish_download(*app);
    app->_first_refresh();
    ASSERT_NE(line(*app), nullptr);
    EXPECT_EQ(line(*app)->count(), 288);
    EXPECT_EQ(line(*app)->pen().color(), qcolor(THEME_ACCENT));
    EXPECT_DOUBLE_EQ(line(*app)->pen().widthF(), 1.2);
    EXPECT_EQ(downloads().size(), 1u);

    // An item with neither value leaves the first refresh's picture alone: the 288 points stay and
    // the notice remains hidden.
    probe(*app).chart_data_q()->push(ChartItem{"BTCUSDC", std::nullopt, std::nullopt});
    app->_first_refresh();
    EXPECT_FALSE(probe(*app).chart_no_data()->isVisible());
    EXPECT_EQ(line(*app)->count(), 288);
}

#endif

// Each step of 31 seconds passes the 30-second interval, so with a chart every tick would find a
// download due. The test uses no chart type and also runs in builds without Qt Charts.
TEST_F(WindowChart, WithoutTheChartNoDownloadEverStarts) {
    auto app = make_app(false);
    for (int i = 0; i < 3; ++i) {
        clock->advance(31.0);
        app->_ui_tick();
    }
    EXPECT_FALSE(probe(*app).chart_fetching()->load());
    EXPECT_TRUE(downloads().empty());
}

} // namespace
} // namespace pellomar::testing
