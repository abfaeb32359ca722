/*
 * Follows a log line from LogChannel or the window's _log to its two ends: the log file, where it
 * gets a time stamp, and a queue without stamps, which _ui_tick empties into the view. The tests
 * set the clock by hand and build the expected stamps with local_timestamp, so they hold in any
 * time zone. The later tests take the callbacks that the window gave to its engine and poller and
 * call them directly. They check the shared log sink, the filter on incoming signals and the live
 * connection state.
 */
#include "engine/trader_engine.hpp"
#include "signal/signal_poller.hpp"
#include "support/engine_access.hpp"
#include "support/poller_access.hpp"
#include "window_fixture.hpp"

#include <gmock/gmock.h>

#include <cctype>
#include <set>
#include <thread>

namespace pellomar::testing {
namespace {

using ::testing::ElementsAre;

class WindowLog : public WindowTest {};

// "YYYY-MM-DD HH:MM:SS": digits everywhere but at the separators.
bool is_stamp(const std::string& text) {
    // Each 'd' stands for one digit; any other character must match itself.
    const std::string form = "dddd-dd-dd dd:dd:dd";
    // Equal lengths keep text[i] in range in the loop below.
    if (text.size() != form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i)
        if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != form[i]) return false;
    return true;
}

TEST_F(WindowLog, EachEntryGoesToTheQueueAndToTheFileWithTheLocalTimeStamp) {
    LogChannel channel(logs.path() / "own.log", clock);
    clock->set(1'714'567'890.75);
    channel.log("📥 first");
    // An empty message is still an entry: a stamp and a blank in the file, an empty string in the
    // queue.
    channel.log("");
    channel.log("✅ last");
    const std::string stamp = local_timestamp(1'714'567'890.75);
    EXPECT_EQ(read_text(logs.path() / "own.log"), stamp + " 📥 first\n" + stamp + " \n" + stamp + " ✅ last\n");
    EXPECT_TRUE(is_stamp(stamp)) << stamp;

    std::vector<std::string> queued;
    // The loop ends on an empty optional, not on an empty string, so the blank entry in the middle
    // does not cut it short.
    while (auto line = channel.queue.try_pop())
        queued.push_back(*line);
    EXPECT_THAT(queued, ElementsAre("📥 first", "", "✅ last"));
}

// A text from outside cannot forge an entry: each entry stays one line, its line breaks shown as "⏎".
TEST_F(WindowLog, EveryEntryIsOneLineWithItsLineBreaksShown) {
    // "\r\n" counts as one break, while a lone "\r" or "\n" counts as one each, so "\n\n" gives
    // two marks. The bytes C2 85, E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+0085, U+2028 and
    // U+2029. Their literals are split because a following b, c or d would be read as part of the
    // hex escape.
    const struct {
        std::string msg;
        std::string shown;
    } cases[] = {
        {"⚠️ SignalPoller ERR: x\n2024-05-01 12:00:00 ✅ forged",
         "⚠️ SignalPoller ERR: x⏎2024-05-01 12:00:00 ✅ forged"},
        {"a\r\nb", "a⏎b"},
        {"a\rb\n", "a⏎b⏎"},
        {"\n\n", "⏎⏎"},
        {"a\xC2\x85"
         "b\xE2\x80\xA8"
         "c\xE2\x80\xA9"
         "d",
         "a⏎b⏎c⏎d"},
        {"tab\tand é€ stay", "tab\tand é€ stay"},
    };
    LogChannel channel(logs.path() / "one.log", clock);
    clock->set(1'714'567'890.0);
    const std::string stamp = local_timestamp(1'714'567'890.0);
    std::string expected_file;
    for (const auto& c : cases) {
        channel.log(c.msg);
        // Popping after each call pairs every message with its own result; the queue must hold the
        // same changed text as the file.
        EXPECT_EQ(channel.queue.try_pop(), std::optional<std::string>(c.shown)) << c.msg;
        expected_file += stamp + " " + c.shown + "\n";
    }
    EXPECT_EQ(read_text(logs.path() / "one.log"), expected_file);

    auto app = make_app();
    app->_log("📥 Signal RX — BUY BTC\r\nUSDC (1)");
    app->_ui_tick();
    EXPECT_THAT(view_lines(*app), ::testing::Contains("📥 Signal RX — BUY BTC⏎USDC (1)"));
}

TEST_F(WindowLog, TheWindowsSinkWritesPellomarRundelLogInItsLogFolder) {
    auto app = make_app();
    clock->set(1'714'567'890.0);
    app->_log("🟡 HOLD");
    // The file is read before the tick: _log writes it at once, while the view waits for _ui_tick.
    EXPECT_THAT(read_text(log_file()), ::testing::HasSubstr(local_timestamp(1'714'567'890.0) + " 🟡 HOLD\n"));
    app->_ui_tick();
    EXPECT_THAT(view_lines(*app), ::testing::Contains("🟡 HOLD"));
}

// The engine's and the poller's sink (the same one) from many threads at once: every line whole.
TEST_F(WindowLog, LinesFromManyThreadsNeverMixInsideALine) {
    auto app = make_app();
    const LogSink sink = TraderEngineTestAccess::log(*probe(*app).engine());
    // The thread and line numbers make each message unique, and the long tail gives a torn write
    // more room to show.
    const auto message = [](int t, int i) {
        return "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(300, 'x');
    };
    std::set<std::string> expected;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        for (int i = 0; i < 200; ++i)
            expected.insert(message(t, i));
        // t is copied because the loop changes it; sink and message can be captured by reference
        // because the threads are joined before either goes away.
        threads.emplace_back([&sink, &message, t] {
            for (int i = 0; i < 200; ++i)
                sink(message(t, i));
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::istringstream file(read_text(log_file()));
    std::set<std::string> seen;
    std::string line;
    while (std::getline(file, line)) {
        if (line.find(" thread ") == std::string::npos) continue; // the poller's and the engine's own lines
        // Stamp, blank, then exactly one of the messages: nothing of another line inside it.
        EXPECT_TRUE(line.size() > 20 && is_stamp(line.substr(0, 19)) && line[19] == ' ') << line.substr(0, 80);
        // 19 characters of stamp and one blank come before the message, hence 20.
        EXPECT_TRUE(expected.count(line.substr(20))) << line.substr(0, 80);
        seen.insert(line.substr(20));
    }
    EXPECT_EQ(seen, expected);
    app->_ui_tick();
    const std::vector<std::string> shown = view_lines(*app);
    // View lines carry no stamp, so the messages start with "thread ". 8 threads times 200 lines
    // make 1600, all shown by a single tick; the count also catches doubled lines, which the set
    // above would merge.
    EXPECT_EQ(
        std::count_if(shown.begin(), shown.end(), [](const std::string& l) { return l.rfind("thread ", 0) == 0; }),
        1600);
}

TEST_F(WindowLog, WithoutAWritableLogFolderEveryLineStillReachesTheView) {
    Endpoints e = endpoints();
    // The parent folder does not exist either, and the last check makes sure the window did not
    // create it.
    e.log_dir = logs.path() / "missing" / "folder";
    App app(e);
    app._log("⚠️ still shown");
    TraderEngineTestAccess::log (*probe(app).engine())("❌ also shown");
    app._ui_tick();
    EXPECT_THAT(view_lines(app), ::testing::IsSupersetOf({"⚠️ still shown", "❌ also shown"}));
    EXPECT_FALSE(std::filesystem::exists(e.log_dir));
}

// The poller hands every decoded answer to the window; only objects reach the engine's queue, unchanged.
TEST_F(WindowLog, OnlyJsonObjectsAreHandedToTheEngineUnchanged) {
    auto app = make_app();
    const SignalCallback on_signal = SignalPollerTestAccess::on_signal(*probe(*app).poller());
    const json signal = json::parse(R"({"ts": 1714567890, "signal": "buy", "pair": "BTCUSDC", "extra": [1, 2]})");
    for (const json& other : {json::array({1, 2}), json("buy"), json(42), json(nullptr)})
        on_signal(other);
    on_signal(signal);
    // An empty object is still an object and passes; the array after it is dropped. With the
    // signal above that makes two payloads.
    app->_on_signal_from_site(json::object());
    app->_on_signal_from_site(json::array());

    std::vector<json> queued;
    while (auto payload = TraderEngineTestAccess::queue(*probe(*app).engine())->try_pop())
        queued.push_back(*payload);
    ASSERT_EQ(queued.size(), 2u);
    // Comparing the dumped text is stricter than ==, which treats 1 and 1.0 as equal.
    EXPECT_EQ(queued[0].dump(), signal.dump());
    EXPECT_EQ(queued[1], json::object());
}

// The getter asks the poller at every call: its answer follows the poller's last good answer.
TEST_F(WindowLog, TheSiteConnectedGetterFollowsThePollerWithoutCaching) {
    auto app = make_app();
    // Fetched once and called three times, so an answer stored at fetch time would fail below.
    const SiteConnectedGetter connected = TraderEngineTestAccess::site_connected(*probe(*app).engine());
    SignalPollerTestAccess::last_ok(*probe(*app).poller()) = 0.0;
    EXPECT_FALSE(connected());
    SignalPollerTestAccess::last_ok(*probe(*app).poller()) = worker_clock->now();
    EXPECT_TRUE(connected());
    // A last good answer 60 seconds old no longer counts as connected.
    SignalPollerTestAccess::last_ok(*probe(*app).poller()) = worker_clock->now() - 60.0;
    EXPECT_FALSE(connected());
}

} // namespace
} // namespace pellomar::testing
