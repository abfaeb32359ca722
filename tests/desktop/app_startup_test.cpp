/*
 * Follows the program from start to exit. run_window builds the window through a factory, runs the
 * event loop and returns the exit status; if the construction throws, a report goes to the fatal
 * log and a text to an error box. The fixture sends the log to a temporary folder and the box to a
 * list, so both can be read back. Other tests look at closing a window, the bare log writer, the
 * choice of the start folder and the real program run as a child process.
 */
#include "desktop/startup.hpp"
#include "engine/trader_engine.hpp"
#include "signal/signal_poller.hpp"
#include "support/engine_access.hpp"
#include "support/poller_access.hpp"
#include "window_fixture.hpp"

#include <QProcess>
#include <QTimer>

#include <gmock/gmock.h>

#include <stdexcept>

namespace pellomar::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fatal log gets a temporary folder of its own, apart from the home folder that holds the
// settings.
class Startup : public WindowTest {
protected:
    TempDir fatal_dir;
    std::filesystem::path fatal_log() const { return fatal_dir.path() / "PellomarRundel_fatal.log"; }

    FatalOptions recording_options() {
        FatalOptions options;
        options.folder = fatal_dir.path();
        // The callback copies this pointer and does not capture the fixture, so it needs nothing
        // but the list it appends to.
        const auto shown = boxes;
        options.show_error = [shown](QWidget*, const std::string& title, const std::string& text) {
            shown->push_back({title, text});
        };
        return options;
    }
};

TEST_F(Startup, AnErrorEscapingTheConstructionIsReportedAndEndsWithAFailureStatus) {
    const int status =
        run_window([]() -> std::unique_ptr<QWidget> { throw std::runtime_error("boom"); }, recording_options());
    EXPECT_EQ(status, 1);
    // The log entry is the exception's type, its message and an empty line; the box leaves the
    // type out.
    EXPECT_EQ(read_text(fatal_log()), "std::runtime_error: boom\n\n");
    ASSERT_EQ(boxes->size(), 1u);
    EXPECT_EQ(boxes->front().title, "Pellomar Rundel");
    EXPECT_EQ(boxes->front().text, "GUI startup error.\n\nSee PellomarRundel_fatal.log\n\nboom");
}

TEST_F(Startup, WhenNoErrorBoxCanBeShownTheStartupTextGoesToTheFatalLogAfterTheReport) {
    FatalOptions options = recording_options();
    // run_window has to absorb this second exception and still return 1; otherwise the first error
    // would be lost along with the box.
    options.show_error = [](QWidget*, const std::string&, const std::string&) {
        throw std::runtime_error("no display");
    };
    const int status = run_window([]() -> std::unique_ptr<QWidget> { throw std::logic_error("bad wiring"); }, options);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read_text(fatal_log()),
              "std::logic_error: bad wiring\n\nGUI startup error.\n\nSee PellomarRundel_fatal.log\n\nbad wiring\n");
}

// A real window whose settings folder cannot be created (a file is in its way).
TEST_F(Startup, AWindowThatCannotCreateItsSettingsFolderTakesTheFatalPath) {
    { std::ofstream blocker(home.path() / ".pellomar_rundel"); }
    const Endpoints e = endpoints();
    const int status = run_window([&e] { return std::make_unique<App>(e); }, recording_options());
    EXPECT_EQ(status, 1);
    // The message in between comes from the system and varies, so just the fixed ending is
    // compared.
    EXPECT_THAT(read_text(fatal_log()), ::testing::EndsWith("\n\n"));
    ASSERT_EQ(boxes->size(), 1u);
    EXPECT_THAT(boxes->front().text, StartsWith("GUI startup error.\n\nSee PellomarRundel_fatal.log\n\n"));
    // Nothing of a failed start reaches the log file.
    EXPECT_FALSE(std::filesystem::exists(log_file()));
}

TEST_F(Startup, ClosingTheWindowStopsEngineAndPollerAndEndsTheLoopNormally) {
    App* built = nullptr;
    const Endpoints e = endpoints();
    const int status = run_window(
        [&] {
            auto app = std::make_unique<App>(e);
            built = app.get();
            // The timer fires once the event loop is running, so the close reaches a window that
            // is already up. With the window as its context, the call is dropped if the window
            // goes away first.
            QTimer::singleShot(50, app.get(), [w = app.get()] { w->close(); });
            return app;
        },
        recording_options());
    EXPECT_EQ(status, 0);
    // The window was handed over to run_window and may be gone by now, so the pointer is compared
    // but not followed.
    EXPECT_NE(built, nullptr);
    EXPECT_TRUE(boxes->empty());
    EXPECT_FALSE(std::filesystem::exists(fatal_log()));
}

TEST_F(Startup, OnCloseSetsTheStopFlagsOfEngineAndPoller) {
    auto app = make_app();
    app->show();
    // close() delivers the close event before it returns, so the flags can be read without running
    // an event loop. The app object still exists, and with it the engine and the poller.
    app->close();
    EXPECT_TRUE(TraderEngineTestAccess::stop_flag(*probe(*app).engine()).load());
    EXPECT_TRUE(SignalPollerTestAccess::stop_flag(*probe(*app).poller()).load());
}

TEST_F(Startup, TheLastResortReportOnlyEverAppendsAndNeverFails) {
    _fatal("first", fatal_dir.path());
    _fatal("second\nline", fatal_dir.path());
    EXPECT_EQ(read_text(fatal_log()), "first\nsecond\nline\n");
    // A folder that is missing must not raise an error, because this writer is the last place an
    // error can go.
    EXPECT_NO_THROW(_fatal("lost", fatal_dir.path() / "no" / "such" / "folder"));
}

TEST_F(Startup, AStartFromTheRootMovesToTheFolderThatHoldsTheApplication) {
    struct Case {
        const char* cwd;
        const char* executable;
        std::optional<std::filesystem::path> expected;
    };
    // A move is proposed just when the working directory is the root. From inside a bundle the
    // result is the folder that holds the .app; /opt/Contents/MacOS has the inner folders but no
    // .app above them, so the executable's own folder is used.
    for (const Case& c : {
             Case{"/", "/opt/pellomar/pellomar_rundel", std::filesystem::path("/opt/pellomar")},
             Case{"/", "/Applications/Pellomar Rundel.app/Contents/MacOS/Pellomar Rundel",
                  std::filesystem::path("/Applications")},
             Case{"/", "/Users/u/Tools/Pellomar Rundel.app/Contents/MacOS/Pellomar Rundel",
                  std::filesystem::path("/Users/u/Tools")},
             Case{"/home/u", "/opt/pellomar/pellomar_rundel", std::nullopt},
             Case{"/", "/opt/Contents/MacOS/tool", std::filesystem::path("/opt/Contents/MacOS")},
         })
        EXPECT_EQ(startup_folder(c.cwd, c.executable), c.expected) << c.cwd << " " << c.executable;
}

// The real program without a usable platform plugin: Qt's fatal message before any window exists.
TEST_F(Startup, AToolkitThatCannotStartEndsTheProgramThroughTheFatalLog) {
    QProcess program;
    // The child writes its fatal log into its working directory, so that has to be the folder
    // fatal_log() reads. HOME is redirected as well, which keeps the run away from the user's real
    // settings.
    program.setWorkingDirectory(QString::fromStdString(fatal_dir.path().string()));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "no-such-platform");
    env.insert("HOME", QString::fromStdString(home.path().string()));
    program.setProcessEnvironment(env);
    program.start(PELLOMAR_RUNDEL_EXECUTABLE, {});
    ASSERT_TRUE(program.waitForFinished(30'000));
    // Qt by default aborts after a fatal message, which would count as a crash; a normal exit with
    // code 1 shows that the message was turned into an orderly end.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 1);
    const std::string log = read_text(fatal_log());
    EXPECT_THAT(log, StartsWith("QtFatalMsg: "));
    EXPECT_THAT(log, HasSubstr("\n\nGUI startup error.\n\nSee PellomarRundel_fatal.log\n\n"));
    EXPECT_FALSE(std::filesystem::exists(fatal_dir.path() / "PellomarRundel.log"));
}

} // namespace
} // namespace pellomar::testing
