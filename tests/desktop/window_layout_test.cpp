/*
 * Checks what the window looks like without running a tick: the texts and colours it has once
 * built, the places and sizes of its cards and rows, and the colours of single pixels in rendered
 * pictures. Text colours come from a label's palette and work on a hidden window, while tests on
 * geometry show the window first so that its layout has been applied. Cards, badges and buttons
 * are found by object name, entries by caption. Each test builds its own window on a fresh scratch
 * home, so it starts from the defaults.
 */
#include "desktop/theme.hpp"
#include "window_fixture.hpp"

#include <QPushButton>

#include <cstdlib>

namespace pellomar::testing {
namespace {

class WindowLayout : public WindowTest {};

// No signal reaches the window here, so this is the state a user meets on the very first start:
// server offline, trading stopped and no position known.
TEST_F(WindowLayout, FirstStartShowsTheDefaultsTheBadgesAndTheEnginesInitialStatus) {
    auto app = make_app();
    EXPECT_EQ(app->windowTitle(), "Pellomar Rundel");
    EXPECT_EQ(app->size(), QSize(1120, 780));
    EXPECT_EQ(app->minimumSize(), QSize(1040, 740));
    // The icon comes from "assets" beside the executable, whatever the working directory.
    ASSERT_TRUE(probe(*app).icon_img().has_value());
    EXPECT_FALSE(app->windowIcon().isNull());

    EXPECT_EQ(ui<Badge>(*app, "badge_site")->_label->text(), "SERVER: OFFLINE");
    EXPECT_EQ(text_colour(ui<Badge>(*app, "badge_site")->_label), qcolor(THEME_WARNING));
    EXPECT_EQ(ui<Badge>(*app, "badge_arm")->_label->text(), "STATUS: STOP");
    EXPECT_EQ(text_colour(ui<Badge>(*app, "badge_arm")->_label), qcolor(THEME_DANGER));

    // The first refresh already showed the engine's initial status.
    EXPECT_EQ(ui<QLabel>(*app, "lbl_decision")->text(), "-");
    EXPECT_EQ(text_colour(ui<QLabel>(*app, "lbl_decision")), qcolor(THEME_MUTED));
    EXPECT_EQ(ui<QLabel>(*app, "lbl_action")->text(), "-");
    EXPECT_EQ(text_colour(ui<QLabel>(*app, "lbl_action")), qcolor(THEME_TEXT));
    EXPECT_EQ(ui<QLabel>(*app, "lbl_position")->text(), "UNKNOWN");
    EXPECT_EQ(text_colour(ui<QLabel>(*app, "lbl_position")), qcolor(THEME_MUTED));
    EXPECT_EQ(ui<QLabel>(*app, "lbl_sltp")->text(), "SL:OFF  TP:OFF");
    EXPECT_EQ(text_colour(ui<QLabel>(*app, "lbl_sltp")), qcolor(THEME_MUTED));
    EXPECT_EQ(ui<QLabel>(*app, "lbl_equity")->text(), "0.00");
    EXPECT_EQ(text_colour(ui<QLabel>(*app, "lbl_equity")), qcolor(THEME_TEXT));

    struct Shown {
        const char* caption;
        const char* text;
    };
    // These are the defaults in their unsaved form, "0", "9" and an empty port; a window that
    // loads a saved record shows "0.0", "9.0" and "0" instead.
    for (const Shown& s :
         {Shown{"API Key", ""}, Shown{"API Secret", ""}, Shown{"Pair (e.g. BTCUSDC)", "BTCUSDC"},
          Shown{"Stop Loss %", "0.8"}, Shown{"Take Profit %", "0"},
          Shown{"Safety % (subtracted from maxBorrowable)", "9"}, Shown{"SMTP Host", ""}, Shown{"SMTP Port", ""},
          Shown{"Email (login)", ""}, Shown{"Password / App Password", ""}, Shown{"To (Recipient)", ""}})
        EXPECT_EQ(entry(*app, s.caption)->text().toStdString(), s.text) << s.caption;
    EXPECT_TRUE(button<QRadioButton>(*app, "Isolated")->isChecked());
    EXPECT_FALSE(button<QRadioButton>(*app, "Cross")->isChecked());
    EXPECT_TRUE(button<QCheckBox>(*app, "Auto Borrow")->isChecked());
    EXPECT_TRUE(button<QCheckBox>(*app, "Auto Repay")->isChecked());
    EXPECT_FALSE(button<QCheckBox>(*app, "Abilita email")->isChecked());
    EXPECT_TRUE(button<QCheckBox>(*app, "SMTP Secure (SSL)")->isChecked());
    EXPECT_EQ(field<QComboBox>(*app, "Provider")->currentText(), "gmail");
    // The lines logged while the window was built wait for the first periodic run.
    EXPECT_TRUE(ui<QPlainTextEdit>(*app, "txt_log")->toPlainText().isEmpty());
}

// `displayText` is what the user sees and the variables are what the program reads: "abc" must
// show as three bullets and still arrive as "abc". An ordinary entry such as "SMTP Host" keeps the
// normal echo mode.
TEST_F(WindowLayout, MaskedEntriesShowOneBulletPerCharacterAndKeepTheClearText) {
    auto app = make_app();
    for (const char* caption : {"API Key", "API Secret", "Password / App Password"}) {
        type_into(*app, caption, "abc");
        EXPECT_EQ(entry(*app, caption)->displayText(), QString::fromUtf8("•••")) << caption;
    }
    EXPECT_EQ(entry(*app, "SMTP Host")->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(probe(*app).api_key_var().get(), "abc");
    EXPECT_EQ(probe(*app).api_secret_var().get(), "abc");
    EXPECT_EQ(probe(*app).smtp_pass_var().get(), "abc");
}

TEST_F(WindowLayout, ButtonBordersFollowTheirRolesAndBadgesChangeFrameAndTextTogether) {
    auto app = make_app();
    app->show();
    // Samples the leftmost pixel at half height: on the border line, far from the corners and from
    // the caption.
    const auto border = [](QWidget* w) { return pixel(w, 0, w->height() / 2); };
    EXPECT_EQ(border(ui<QPushButton>(*app, "btn_start")), qcolor(THEME_ACCENT));
    EXPECT_EQ(border(ui<QPushButton>(*app, "btn_stop")), qcolor(THEME_DANGER));
    EXPECT_EQ(border(ui<QPushButton>(*app, "btn_save")), qcolor(THEME_BORDER));
    EXPECT_EQ(border(ui<QPushButton>(*app, "btn_test_email")), qcolor(THEME_BORDER));
    // Both roles: danger wins.
    QPushButton* both = app->_btn(
        app.get(), "X", [] {}, true, true);
    // The sample point depends on the button's height, and no layout has sized this extra button,
    // so it takes its own size hint first.
    both->resize(both->sizeHint());
    EXPECT_EQ(border(both), qcolor(THEME_DANGER));

    // One call must change three things together: the text, the frame and the text colour. The
    // badge is set by hand, so no server has to answer.
    app->_set_badge(ui<Badge>(*app, "badge_site"), "SERVER: ONLINE", THEME_SUCCESS);
    EXPECT_EQ(ui<Badge>(*app, "badge_site")->_label->text(), "SERVER: ONLINE");
    EXPECT_EQ(border(ui<Badge>(*app, "badge_site")), qcolor(THEME_SUCCESS));
    EXPECT_EQ(text_colour(ui<Badge>(*app, "badge_site")->_label), qcolor(THEME_SUCCESS));
}

// Positions are relative to the parent widget, so the checks compare only widgets that sit in the
// same form.
TEST_F(WindowLayout, FormRowsAreSixPixelsApartExceptTheFirstAndTheTwoWideRowsSpanBothColumns) {
    auto app = make_app();
    app->show();
    QLineEdit* key = entry(*app, "API Key");
    QLineEdit* secret = entry(*app, "API Secret");
    // The gap runs from the lower edge of one entry to the top of the next; with a key entry 30
    // pixels high at y 0, the secret entry would start at 36.
    EXPECT_EQ(secret->y() - (key->y() + key->height()), 6);
    // Row 0 sits at the top of its form.
    EXPECT_EQ(key->y(), 0);
    QComboBox* provider = field<QComboBox>(*app, "Provider");
    EXPECT_GE(provider->y(), 6);
    // "SMTP Secure (SSL)" spans both columns, "Abilita email" stands in the caption column.
    QCheckBox* secure = button<QCheckBox>(*app, "SMTP Secure (SSL)");
    QCheckBox* enabled = button<QCheckBox>(*app, "Abilita email");
    EXPECT_EQ(secure->x(), 0);
    // In whole pixels, "less than x + 1" means the box may end exactly where the entry column
    // begins but not reach into it.
    EXPECT_LT(enabled->x() + enabled->width(), entry(*app, "SMTP Host")->x() + 1);
}

// The window grows from 1120 x 780 to 1400 x 1000, which is 280 wider and 220 higher. All 220 must
// show up in the log card, and the chart card grows by the same amount, while the trade and state
// cards keep their height.
TEST_F(WindowLayout, ExtraHeightGoesToTheLogCardAndExtraWidthIsSharedByBothColumns) {
    auto app = make_app(true);
    app->show();
    QApplication::processEvents();
    const int trade_height = ui<QFrame>(*app, "card_trade")->height();
    const int state_height = ui<QFrame>(*app, "card_state")->height();
    const int logs_height = ui<QFrame>(*app, "card_logs")->height();
    const int chart_height = ui<QFrame>(*app, "card_chart")->height();
    // The tolerance of 1 allows for an odd width, which two columns cannot share equally.
    EXPECT_NEAR(ui<QFrame>(*app, "card_trade")->width(), ui<QFrame>(*app, "card_email")->width(), 1);

    app->resize(1400, 1000);
    // Lets the pending layout work finish; heights read before this could still be the old ones.
    QApplication::processEvents();
    EXPECT_EQ(ui<QFrame>(*app, "card_trade")->height(), trade_height);
    EXPECT_EQ(ui<QFrame>(*app, "card_state")->height(), state_height);
    EXPECT_EQ(ui<QFrame>(*app, "card_logs")->height(), logs_height + 220);
    EXPECT_EQ(ui<QFrame>(*app, "card_chart")->height(), chart_height + 220);
    EXPECT_NEAR(ui<QFrame>(*app, "card_trade")->width(), ui<QFrame>(*app, "card_email")->width(), 1);
    // Inside the log card the log view's column is the wider one.
    EXPECT_GT(ui<QPlainTextEdit>(*app, "txt_log")->width(), ui<QFrame>(*app, "card_state")->width());
}

// Turning charts off at run time gives the same card as a build without the library, so the notice
// can be tested in either build. The figure and the canvas stay null, and code that uses them must
// allow for that.
TEST_F(WindowLayout, WithoutQtChartsTheChartCardShowsTheNoticeAndTheRestIsComplete) {
    auto app = make_app(false);
    EXPECT_FALSE(probe(*app).have_charts());
    EXPECT_EQ(probe(*app).chart_fig(), nullptr);
    EXPECT_EQ(probe(*app).chart_canvas(), nullptr);
    QLabel* notice = nullptr;
    for (QLabel* label : ui<QFrame>(*app, "card_chart")->findChildren<QLabel*>())
        if (label->text() == "Built without the chart library (Qt Charts)") notice = label;
    // Stops here if no label carries exactly this text, because the colour check below uses the
    // pointer.
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(text_colour(notice), qcolor(THEME_WARNING));
    EXPECT_NE(ui<QPlainTextEdit>(*app, "txt_log"), nullptr);
    EXPECT_NE(ui<QPushButton>(*app, "btn_test_email"), nullptr);
}

// The window is a dark, card-based layout: header and gaps in the window colour, cards in theirs.
TEST_F(WindowLayout, RendersTheDarkCardsOfTheTheme) {
    // The chart is asked for only where the build has it, so the same colours are checked in both
    // kinds of build.
    auto app = make_app(qt_charts_built());
    app->show();
    QApplication::processEvents();
    // One picture of the whole window serves all the checks, so each point inside a card is first
    // mapped to window coordinates. Those equal image pixels only at a device pixel ratio of 1.
    const QImage shot = app->grab().toImage();
    if (const char* dir = std::getenv("PELLOMAR_SCREENSHOT_DIR")) shot.save(QString(dir) + "/pellomar_window.png");
    EXPECT_EQ(shot.pixelColor(4, 4), qcolor(THEME_BG));
    // Four pixels in from the left and lower edges: past the border line, yet still in the card's
    // margin, where no entry or caption covers its colour.
    const QPoint in_card =
        ui<QFrame>(*app, "card_trade")->mapTo(app.get(), QPoint(4, ui<QFrame>(*app, "card_trade")->height() - 4));
    EXPECT_EQ(shot.pixelColor(in_card), qcolor(THEME_CARD));
    // Column 0 at half height lies on the card's border line, clear of its corners.
    const QPoint card_edge =
        ui<QFrame>(*app, "card_trade")->mapTo(app.get(), QPoint(0, ui<QFrame>(*app, "card_trade")->height() / 2));
    EXPECT_EQ(shot.pixelColor(card_edge), qcolor(THEME_BORDER));
    const QPoint in_state = ui<QFrame>(*app, "card_state")->mapTo(app.get(), QPoint(3, 3));
    EXPECT_EQ(shot.pixelColor(in_state), qcolor(THEME_CARD_2));
    // The lower left corner of the view shows its plain background; the log is still empty, as no
    // tick has run.
    const QPoint in_log = ui<QPlainTextEdit>(*app, "txt_log")
                              ->mapTo(app.get(), QPoint(4, ui<QPlainTextEdit>(*app, "txt_log")->height() - 4));
    EXPECT_EQ(shot.pixelColor(in_log), qcolor(THEME_PANEL));
}

} // namespace
} // namespace pellomar::testing
