/*
 * Drives the application window through its real buttons and form fields, then checks what each
 * click left behind: the engine's arming state, the settings file, the badge, the shown log lines
 * and any report or message box. The START and STOP tests follow a click into the engine and back
 * to the badge. The mail tests send the form's current contents to a local SMTP peer. Log lines
 * are read only after a call to _ui_tick, so a new check on the view has to tick first.
 */
#include "desktop/theme.hpp"
#include "engine/trader_engine.hpp"
#include "support/smtp_peer.hpp"
#include "window_fixture.hpp"

#include <QPushButton>

#include <gmock/gmock.h>

#include <algorithm>

namespace pellomar::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class WindowActions : public WindowTest {
protected:
    // The view's lines among `wanted`, in the order shown (the poller and the engine log lines of their own).
    static std::vector<std::string> shown_of(App& app, const std::vector<std::string>& wanted) {
        // Ticking here, before the view is read, spares each caller from having to do it after its
        // clicks.
        app._ui_tick();
        std::vector<std::string> out;
        // Lines must match in full, and repeats are kept: two saves yield SAVED twice. The order
        // of `wanted` has no effect, since the loop follows the view.
        for (const std::string& line : view_lines(app))
            if (std::find(wanted.begin(), wanted.end(), line) != wanted.end()) out.push_back(line);
        return out;
    }
};

// These texts are compared as whole lines, emoji included. If the window's wording changes, change
// them here too: a stale text is filtered out by shown_of, and a check that expects no lines would
// then pass without proving anything.
const std::string SAVED = "✅ Settings saved (local).";
const std::string ARMING = "🛡️ Armato: ignoro segnali precedenti, attendo il prossimo.";
const std::string DISARMING = "🛑 Disarmato.";
const std::string STARTED = "🟢 START: ARMED.";
const std::string STOPPED = "🔴 STOP.";

TEST_F(WindowActions, StartSavesArmsAndShowsArmedStopDisarmsAndShowsStop) {
    auto app = make_app();
    ui<QPushButton>(*app, "btn_start")->click();
    EXPECT_TRUE(std::filesystem::exists(settings_file()));
    const auto first_arming = probe(*app).engine()->_arming();
    EXPECT_TRUE(first_arming.first);
    EXPECT_EQ(ui<Badge>(*app, "badge_arm")->_label->text(), "STATUS: ARMED");
    EXPECT_EQ(text_colour(ui<Badge>(*app, "badge_arm")->_label), qcolor(THEME_SUCCESS));

    // Pressing again saves again and arms with a later arming time.
    std::filesystem::remove(settings_file());
    // The file was removed just before, so finding it after this click proves a second save and
    // not a leftover of the first.
    ui<QPushButton>(*app, "btn_start")->click();
    EXPECT_TRUE(std::filesystem::exists(settings_file()));
    // Equal times are accepted because both clicks may fall within one step of the clock.
    EXPECT_GE(*probe(*app).engine()->_arming().second, *first_arming.second);
    EXPECT_EQ(ui<Badge>(*app, "badge_arm")->_label->text(), "STATUS: ARMED");

    ui<QPushButton>(*app, "btn_stop")->click();
    EXPECT_FALSE(probe(*app).engine()->_arming().first);
    EXPECT_EQ(ui<Badge>(*app, "badge_arm")->_label->text(), "STATUS: STOP");
    EXPECT_EQ(text_colour(ui<Badge>(*app, "badge_arm")->_label), qcolor(THEME_DANGER));
    EXPECT_EQ(probe(*app).engine()->get_ui_state().last_action, "STOP");

    // Each START adds three lines in the order save, arm, started, and STOP adds two, so two
    // starts and one stop give 3 + 3 + 2 = 8.
    EXPECT_THAT(shown_of(*app, {SAVED, ARMING, DISARMING, STARTED, STOPPED}),
                ElementsAre(SAVED, ARMING, STARTED, SAVED, ARMING, STARTED, DISARMING, STOPPED));
    EXPECT_TRUE(reports->empty());
}

TEST_F(WindowActions, StopWhileNotArmedStillDisarmsAndLogs) {
    auto app = make_app();
    ui<QPushButton>(*app, "btn_stop")->click();
    EXPECT_FALSE(probe(*app).engine()->_arming().first);
    EXPECT_EQ(ui<Badge>(*app, "badge_arm")->_label->text(), "STATUS: STOP");
    EXPECT_THAT(shown_of(*app, {DISARMING, STOPPED}), ElementsAre(DISARMING, STOPPED));
    // STOP saves nothing.
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(WindowActions, StartWithAStoreThatCannotBeWrittenArmsNothing) {
    auto app = make_app();
    // Set after the window exists, so only the write caused by the click fails.
    credentials->fail_writes = true;
    ui<QPushButton>(*app, "btn_start")->click();
    EXPECT_FALSE(probe(*app).engine()->_arming().first);
    EXPECT_EQ(ui<Badge>(*app, "badge_arm")->_label->text(), "STATUS: STOP");
    EXPECT_EQ(text_colour(ui<Badge>(*app, "badge_arm")->_label), qcolor(THEME_DANGER));
    EXPECT_THAT(shown_of(*app, {SAVED, ARMING, STARTED}), IsEmpty());
    // Must be an ASSERT, because front() on an empty container is undefined.
    ASSERT_EQ(reports->size(), 1u);
    EXPECT_THAT(reports->front(), HasSubstr("cannot write"));

    // The window stays usable.
    credentials->fail_writes = false;
    ui<QPushButton>(*app, "btn_start")->click();
    EXPECT_TRUE(probe(*app).engine()->_arming().first);
}

class WindowTestEmail : public WindowActions {
protected:
    void fill_mail_form(App& app, const SmtpPeer& peer, const std::string& password) {
        QComboBox* provider = field<QComboBox>(app, "Provider");
        provider->setCurrentIndex(3);
        // Qt emits activated only for a user's choice, not for setCurrentIndex, so it is raised by
        // hand. Host and port are typed afterwards so that the peer's values stand whatever the
        // provider's handler does.
        emit provider->activated(3);
        type_into(app, "SMTP Host", "localhost");
        type_into(app, "SMTP Port", std::to_string(peer.port()));
        type_into(app, "Email (login)", peer.options().user);
        type_into(app, "Password / App Password", password);
        type_into(app, "To (Recipient)", "alice@example.com");
    }

    // Takes the fixture's endpoints and replaces only the CA file, so that the peer's certificate
    // can be checked against its own CA.
    Endpoints mail_endpoints(const SmtpPeer& peer) {
        Endpoints e = endpoints();
        e.smtp_ca_file = peer.ca_file();
        return e;
    }
};

TEST_F(WindowTestEmail, AMissingUserPasswordOrRecipientOnlyShowsTheBox) {
    auto app = make_app();
    struct Case {
        const char* user;
        const char* password;
        const char* to;
    };
    // Each case blanks one field. The last recipient is three spaces, so text made only of
    // whitespace must count as missing.
    for (const Case& c : {Case{"bot@example.com", "", "alice@example.com"}, Case{"", "pw", "alice@example.com"},
                          Case{"bot@example.com", "pw", "   "}}) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password + "/" + c.to);
        // Cleared per case, so that a size of 1 means this click opened exactly one box.
        boxes->clear();
        type_into(*app, "Email (login)", c.user);
        type_into(*app, "Password / App Password", c.password);
        type_into(*app, "To (Recipient)", c.to);
        ui<QPushButton>(*app, "btn_test_email")->click();
        ASSERT_EQ(boxes->size(), 1u);
        EXPECT_EQ(boxes->front().title, "Email");
        EXPECT_EQ(boxes->front().text, "Compila Email/Password/To prima del test.");
    }
    // One tick after all three cases is enough, as the view must hold no such line from any of
    // them. The substring occurs in both the success and the failure line, so it rules out either
    // outcome.
    app->_ui_tick();
    for (const std::string& line : view_lines(*app))
        EXPECT_THAT(line, Not(HasSubstr("Test email"))) << line;
}

TEST_F(WindowTestEmail, SendsTheTestMailWithTheUnsavedFormEvenWithNoticesOff) {
    SmtpPeer peer;
    // Declared after the peer, so the window is destroyed first and the server outlives it.
    App app(mail_endpoints(peer));
    fill_mail_form(app, peer, peer.options().password);
    // A precondition: with notices already on, the test would not show that the button ignores
    // that switch.
    ASSERT_FALSE(probe(app).email_enabled_var().get());
    ui<QPushButton>(app, "btn_test_email")->click();

    EXPECT_TRUE(boxes->empty());
    const auto messages = peer.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].header("Subject"), "Pellomar Rundel — Test");
    EXPECT_EQ(messages[0].body, "Test OK. Se leggi questa email, SMTP funziona.\n");
    EXPECT_THAT(messages[0].rcpt_tos, ElementsAre("alice@example.com"));
    EXPECT_THAT(shown_of(app, {"✅ Test email inviato."}), ElementsAre("✅ Test email inviato."));
    // The form was used as it stands; nothing was saved.
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    EXPECT_THAT(read_text(log_file()), Not(HasSubstr(peer.options().password)));
}

TEST_F(WindowTestEmail, ARefusedLoginIsLoggedAndShownWithTheServersMessage) {
    SmtpPeer peer;
    App app(mail_endpoints(peer));
    fill_mail_form(app, peer, "wrong-password");
    ui<QPushButton>(app, "btn_test_email")->click();

    EXPECT_TRUE(peer.messages().empty());
    app._ui_tick();
    std::string failure;
    // rfind with position 0 tests for a prefix, and the rest of the line is kept: "❌ Test email
    // FAIL: 535 no" gives "535 no". If several lines match, the last one wins.
    for (const std::string& line : view_lines(app))
        if (line.rfind("❌ Test email FAIL: ", 0) == 0) failure = line.substr(std::string("❌ Test email FAIL: ").size());
    ASSERT_FALSE(failure.empty());
    // 535 is the SMTP reply code for rejected credentials, so the server's own answer must reach
    // the user.
    EXPECT_THAT(failure, HasSubstr("535"));
    ASSERT_EQ(boxes->size(), 1u);
    EXPECT_EQ(boxes->front().title, "Email");
    // The box must repeat the logged reason word for word, so the password check below covers both
    // texts.
    EXPECT_EQ(boxes->front().text, "Send error: " + failure);
    EXPECT_THAT(failure, Not(HasSubstr("wrong-password")));
}

} // namespace
} // namespace pellomar::testing
