/*
 * Checks the settings form in both directions: what the entries, buttons and menu hold becomes a
 * `RuntimeSettings` through `_collect_ui_settings`, and a stored record fills the form through
 * `_load_into_ui`. The number, port and pair rules apply when the form is collected, not while it
 * is typed into or filled. Saving passes the collected values to the record and the credential
 * store, and a second window on the same scratch home reads them back. The engine's getter reads
 * the same live form from another thread, saved or not.
 */
#include "desktop/settings_store.hpp"
#include "engine/trader_engine.hpp"
#include "support/engine_access.hpp"
#include "window_fixture.hpp"

#include <QPushButton>

#include <gmock/gmock.h>

#include <cmath>
#include <thread>

namespace pellomar::testing {
namespace {

class WindowForm : public WindowTest {};

// The port entry starts empty and collects as 0. `leverage` is the value behind the entry
// captioned "Safety % (subtracted from maxBorrowable)".
TEST_F(WindowForm, AFirstStartCollectsTheDefaults) {
    auto app = make_app();
    const RuntimeSettings s = app->_collect_ui_settings();
    EXPECT_EQ(s.symbol, "BTCUSDC");
    EXPECT_EQ(s.sl_pct, 0.8);
    EXPECT_EQ(s.tp_pct, 0.0);
    EXPECT_EQ(s.leverage, 9.0);
    EXPECT_EQ(s.smtp_port, 0);
    EXPECT_EQ(s.margin_mode, "isolated");
    EXPECT_EQ(s.email_provider, "gmail");
    EXPECT_TRUE(s.auto_borrow);
    EXPECT_TRUE(s.auto_repay);
    EXPECT_FALSE(s.email_enabled);
    EXPECT_TRUE(s.smtp_secure);
}

// What the user types and what the record holds, through the real entries.
TEST_F(WindowForm, TypedTextIsCollectedWithTheNumberPortAndPairRules) {
    auto app = make_app();
    struct Case {
        const char* caption;
        const char* typed;
        std::function<void(const RuntimeSettings&)> check;
    };
    // A number counts only if the whole text is one once outer blanks are gone: "0,8" and "0.8%"
    // give 0.0, not 0 or 0.8 read from the front. Signs and exponents pass, and -1.5 is kept, so
    // no range is enforced here. A port must be a whole number: "+25" gives 25, "465.0" gives 0.
    // Trimming takes outer blanks and tabs but leaves the blanks inside a key.
    const std::vector<Case> cases = {
        {"Pair (e.g. BTCUSDC)", "  btcusdt ", [](auto& s) { EXPECT_EQ(s.symbol, "BTCUSDT"); }},
        {"Pair (e.g. BTCUSDC)", "   ", [](auto& s) { EXPECT_EQ(s.symbol, "BTCUSDC"); }},
        {"Stop Loss %", "1e-1", [](auto& s) { EXPECT_EQ(s.sl_pct, 0.1); }},
        {"Stop Loss %", " 2.5 ", [](auto& s) { EXPECT_EQ(s.sl_pct, 2.5); }},
        {"Stop Loss %", "-1.5", [](auto& s) { EXPECT_EQ(s.sl_pct, -1.5); }},
        {"Stop Loss %", "0,8", [](auto& s) { EXPECT_EQ(s.sl_pct, 0.0); }},
        {"Stop Loss %", "0.8%", [](auto& s) { EXPECT_EQ(s.sl_pct, 0.0); }},
        {"Stop Loss %", "abc", [](auto& s) { EXPECT_EQ(s.sl_pct, 0.0); }},
        {"Stop Loss %", "", [](auto& s) { EXPECT_EQ(s.sl_pct, 0.0); }},
        {"Take Profit %", "1.25", [](auto& s) { EXPECT_EQ(s.tp_pct, 1.25); }},
        {"Safety % (subtracted from maxBorrowable)", "x9", [](auto& s) { EXPECT_EQ(s.leverage, 0.0); }},
        {"SMTP Port", "465", [](auto& s) { EXPECT_EQ(s.smtp_port, 465); }},
        {"SMTP Port", " 587 ", [](auto& s) { EXPECT_EQ(s.smtp_port, 587); }},
        {"SMTP Port", "+25", [](auto& s) { EXPECT_EQ(s.smtp_port, 25); }},
        {"SMTP Port", "465.0", [](auto& s) { EXPECT_EQ(s.smtp_port, 0); }},
        {"SMTP Port", "abc", [](auto& s) { EXPECT_EQ(s.smtp_port, 0); }},
        {"SMTP Port", "", [](auto& s) { EXPECT_EQ(s.smtp_port, 0); }},
        {"API Key", "  key with blanks\t", [](auto& s) { EXPECT_EQ(s.api_key, "key with blanks"); }},
        {"To (Recipient)", " bob@example.com ", [](auto& s) { EXPECT_EQ(s.mail_to, "bob@example.com"); }},
    };
    // All cases share one window, so text from earlier cases stays in the other entries; each
    // check therefore looks only at the value its own entry feeds.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.caption) + " <- '" + c.typed + "'");
        type_into(*app, c.caption, c.typed);
        c.check(app->_collect_ui_settings());
        // The field keeps what was typed.
        EXPECT_EQ(entry(*app, c.caption)->text().toStdString(), c.typed);
    }
}

// Starts from the defaults, so one click turns "Auto Repay" off and "Abilita email" on.
TEST_F(WindowForm, TheRadioButtonsTheCheckBoxesAndTheProviderMenuSetTheirValues) {
    auto app = make_app();
    button<QRadioButton>(*app, "Cross")->click();
    EXPECT_EQ(app->_collect_ui_settings().margin_mode, "cross");
    EXPECT_FALSE(button<QRadioButton>(*app, "Isolated")->isChecked());
    // Clicking the chosen button again keeps it chosen.
    button<QRadioButton>(*app, "Cross")->click();
    EXPECT_TRUE(button<QRadioButton>(*app, "Cross")->isChecked());
    EXPECT_EQ(probe(*app).margin_mode_var().get(), "cross");

    button<QCheckBox>(*app, "Auto Repay")->click();
    button<QCheckBox>(*app, "Abilita email")->click();
    QComboBox* provider = field<QComboBox>(*app, "Provider");
    provider->setCurrentIndex(1);
    // `setCurrentIndex` does not emit `activated`, which Qt keeps for a choice made by the user,
    // so the test emits it to act as a real pick.
    emit provider->activated(1);
    const RuntimeSettings s = app->_collect_ui_settings();
    EXPECT_FALSE(s.auto_repay);
    EXPECT_TRUE(s.email_enabled);
    EXPECT_EQ(s.email_provider, "outlook");
}

// Numbers keep their stored form: 9.0 shows as "9.0" but the integer 12 as "12". Check boxes go by
// truth, not by meaning: the text "false" is not empty and ticks its box, 2 ticks, while 0 and ""
// do not.
TEST_F(WindowForm, StoredValuesFillTheFormInTheirTextFormsAndTruth) {
    auto app = make_app();
    app->_load_into_ui(json{{"sl_pct", 9.0},
                            {"tp_pct", 0.0},
                            {"leverage", 12},
                            {"smtp_port", 465},
                            {"symbol", "ethusdt"},
                            {"margin_mode", ""},
                            {"email_provider", "Zoho"},
                            {"auto_borrow", "false"},
                            {"auto_repay", 0},
                            {"email_enabled", 2},
                            {"smtp_secure", ""}});
    EXPECT_EQ(entry(*app, "Stop Loss %")->text(), "9.0");
    EXPECT_EQ(entry(*app, "Take Profit %")->text(), "0.0");
    EXPECT_EQ(entry(*app, "Safety % (subtracted from maxBorrowable)")->text(), "12");
    EXPECT_EQ(entry(*app, "SMTP Port")->text(), "465");
    // Nothing is validated while filling: the pair shows as stored.
    EXPECT_EQ(entry(*app, "Pair (e.g. BTCUSDC)")->text(), "ethusdt");
    EXPECT_TRUE(button<QCheckBox>(*app, "Auto Borrow")->isChecked());
    EXPECT_FALSE(button<QCheckBox>(*app, "Auto Repay")->isChecked());
    EXPECT_TRUE(button<QCheckBox>(*app, "Abilita email")->isChecked());
    EXPECT_FALSE(button<QCheckBox>(*app, "SMTP Secure (SSL)")->isChecked());
    // The empty margin mode matches neither button, so both stay off instead of one being picked
    // as a default.
    EXPECT_FALSE(button<QRadioButton>(*app, "Cross")->isChecked());
    EXPECT_FALSE(button<QRadioButton>(*app, "Isolated")->isChecked());
    // A value outside the choices shows as the menu's own text, with no choice taken.
    QComboBox* provider = field<QComboBox>(*app, "Provider");
    EXPECT_EQ(provider->currentIndex(), -1);
    EXPECT_EQ(provider->placeholderText(), "Zoho");

    // Collecting applies what filling left out: the empty margin mode becomes "isolated" and the
    // pair is put in capitals. The unknown provider passes through unchanged.
    const RuntimeSettings s = app->_collect_ui_settings();
    EXPECT_EQ(s.margin_mode, "isolated");
    EXPECT_EQ(s.email_provider, "Zoho");
    EXPECT_EQ(s.symbol, "ETHUSDT");
}

// The inner block ends the first window before the second is made, so the second can get the
// values only from the scratch home and the credential store, which belong to the fixture and
// outlive both.
TEST_F(WindowForm, SavedSettingsComeBackInTheNextWindowWithTheirStoredNumberForms) {
    {
        auto app = make_app();
        type_into(*app, "API Key", "my-key");
        type_into(*app, "API Secret", "my-secret");
        type_into(*app, "Pair (e.g. BTCUSDC)", "ethusdc");
        type_into(*app, "Stop Loss %", "1.5");
        type_into(*app, "SMTP Host", "smtp.example.com");
        type_into(*app, "Password / App Password", "pw");
        button<QRadioButton>(*app, "Cross")->click();
        button<QCheckBox>(*app, "Auto Borrow")->click();
        ui<QPushButton>(*app, "btn_save")->click();
        EXPECT_EQ(probe(*app).settings(), to_json(app->_collect_ui_settings()));
        // Log lines reach the view in a tick, so without this one the message would not be there
        // yet.
        app->_ui_tick();
        EXPECT_THAT(view_lines(*app), ::testing::Contains("✅ Settings saved (local)."));
    }
    // The secret lands in the credential store under its own field name.
    EXPECT_EQ(credentials->entries.at("api_secret"), "my-secret");

    auto app = make_app();
    struct Shown {
        const char* caption;
        const char* text;
    };
    // The record holds collected values, not the typed text, so the pair returns in capitals.
    // Entries that were not touched change their look as well: 0 returns as "0.0", 9 as "9.0" and
    // the empty port as "0".
    for (const Shown& s :
         {Shown{"API Key", "my-key"}, Shown{"API Secret", "my-secret"}, Shown{"Pair (e.g. BTCUSDC)", "ETHUSDC"},
          Shown{"Stop Loss %", "1.5"}, Shown{"Take Profit %", "0.0"},
          Shown{"Safety % (subtracted from maxBorrowable)", "9.0"}, Shown{"SMTP Host", "smtp.example.com"},
          Shown{"SMTP Port", "0"}, Shown{"Password / App Password", "pw"}})
        EXPECT_EQ(entry(*app, s.caption)->text().toStdString(), s.text) << s.caption;
    EXPECT_TRUE(button<QRadioButton>(*app, "Cross")->isChecked());
    EXPECT_FALSE(button<QCheckBox>(*app, "Auto Borrow")->isChecked());
    EXPECT_TRUE(button<QCheckBox>(*app, "Auto Repay")->isChecked());
}

// The write failure is switched on only after the window is built, so it hits the save and not the
// start.
TEST_F(WindowForm, AFailedSaveKeepsThePreviousRecordLogsNothingAndLeavesTheWindowUsable) {
    auto app = make_app();
    const json before = probe(*app).settings();
    credentials->fail_writes = true;
    type_into(*app, "Stop Loss %", "3");
    ui<QPushButton>(*app, "btn_save")->click();
    EXPECT_EQ(probe(*app).settings(), before);
    // The tick gives a wrongly logged line its chance to appear; without it, the check below would
    // pass whatever the save had logged.
    app->_ui_tick();
    EXPECT_THAT(view_lines(*app), ::testing::Not(::testing::Contains("✅ Settings saved (local).")));
    ASSERT_EQ(reports->size(), 1u);
    EXPECT_NE(reports->front().find("cannot write"), std::string::npos) << reports->front();

    // The typed 3 is still in its entry, so a second click is enough to save it.
    credentials->fail_writes = false;
    ui<QPushButton>(*app, "btn_save")->click();
    EXPECT_EQ(probe(*app).settings()["sl_pct"], 3.0);
}

// The engine reads the live form from its own thread while the user types on the window thread.
TEST_F(WindowForm, TheEnginesGetterSeesUnsavedEditsFromAnotherThreadWithoutTornValues) {
    auto app = make_app();
    // This is the very getter the engine holds, so the test reads the form by the engine's own
    // path.
    const SettingsGetter getter = TraderEngineTestAccess::get_settings(*probe(*app).engine());
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> unexpected{0};
    std::thread reader([&] {
        while (!stop) {
            const RuntimeSettings s = getter();
            // 0.8 is the default before the first edit; 1.5 and 2.25 are the typed values. An
            // entry seen empty between the old text and the new would read as 0.0 and be counted
            // here.
            if (s.sl_pct != 0.8 && s.sl_pct != 1.5 && s.sl_pct != 2.25) ++unexpected;
            // The pair is checked apart from the number, because the two entries are edited one
            // after the other and a read may fall between them.
            if (s.symbol != "BTCUSDC" && s.symbol != "ETHUSDT") ++unexpected;
            ++reads;
        }
    });
    for (int i = 0; i < 200; ++i) {
        type_into(*app, "Stop Loss %", i % 2 ? "1.5" : "2.25");
        type_into(*app, "Pair (e.g. BTCUSDC)", i % 2 ? "ethusdt" : "BTCUSDC");
    }
    type_into(*app, "Stop Loss %", "1.5");
    // Waiting for the count to pass this value proves that the reader is alive and finishes a read
    // after the last edit, even if the loop above ended before it got going.
    const int seen = reads.load();
    ASSERT_TRUE(wait_until([&] { return reads.load() > seen; }));
    // The flag must be set before the join, or the reader would loop on and the join would not
    // return. The thread ends while the window is still there, since the getter reads its form.
    stop = true;
    reader.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(getter().sl_pct, 1.5);
    // Nothing was saved.
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

} // namespace
} // namespace pellomar::testing
