// The widget tree of the window, built once: a header with two badges, the TRADING and EMAIL NOTIFY cards
// side by side, and below them the ACTION LOG card holding the log view, the status card and the chart.
#include "desktop/app.hpp"
#include "desktop/theme.hpp"
#include "desktop/widget_style.hpp"

#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>

namespace pellomar {

using ui::Pad;

namespace {

// The real reason: this window has no chart library, whatever is installed on the machine.
QString chart_notice() {
    return QStringLiteral("Built without the chart library (Qt Charts)");
}

// The status and chart cards: a bordered frame in the second card colour.
QFrame* bordered_card(QWidget* parent, const char* name) {
    // Qt's parent link owns the card: it is destroyed together with its parent, so callers keep
    // the returned pointer without deleting it.
    auto* card = new QFrame(parent);
    card->setObjectName(QString::fromLatin1(name));
    ui::set_surface(card, THEME_CARD_2);
    ui::set_look(card, "card", QStringLiteral("true"));
    return card;
}

// A row of widgets packed from the left, the rest of the row left empty.
void end_row(QHBoxLayout* row) {
    // The stretch has to be the row's last item, so this is called after every widget has been
    // added. A widget added later would land to the right of the stretch and be pushed to the far
    // edge.
    row->addStretch(1);
}

} // namespace

// Builds from the outside in: each frame gets its layout before its contents are placed in it, and
// the member pointers stored on the way are what the actions and the refresh later write to. The
// form variables have to exist before this runs. The chart comes last because _build_chart needs
// card_chart and its grid.
void App::_build_ui() {
    QVBoxLayout* root = ui::vbox(this);

    // 1. Header: title on the left; badges packed from the right, so the first one is the rightmost.
    QFrame* header = ui::plain_frame(this, THEME_BG);
    root->addLayout(ui::padded(header, Pad{14, 12, 14, 6}));
    QHBoxLayout* header_row = ui::hbox(header);
    header_row->addWidget(ui::label(header, QString::fromUtf8(APP_NAME), THEME_BG, THEME_TEXT, FONT_TITLE), 0,
                          Qt::AlignVCenter);
    header_row->addStretch(1);
    // Both badges are inserted at this same index, so the second pushes the first to the right.
    // With the title at 0 and the stretch at 1 the index is 2: badge_site goes in at 2, then
    // badge_arm takes 2 and badge_site moves to 3.
    const int right_side = header_row->count();
    // Text and colour match what _refresh_site_badge sets while the poller is not connected, so
    // the badge does not change until a connection exists.
    badge_site = _badge(header, QStringLiteral("SERVER: OFFLINE"), THEME_WARNING);
    header_row->insertLayout(right_side, ui::padded(badge_site, Pad{10, 0, 0, 0}, Qt::AlignVCenter));
    // Same text and colour as _stop_trading sets; only a START that gets through its save and arms
    // the engine changes it.
    badge_arm = _badge(header, QStringLiteral("STATUS: STOP"), THEME_DANGER);
    badge_site->setObjectName(QStringLiteral("badge_site"));
    badge_arm->setObjectName(QStringLiteral("badge_arm"));
    header_row->insertLayout(right_side, ui::padded(badge_arm, Pad{10, 0, 0, 0}, Qt::AlignVCenter));

    // 2. Body: two equal columns over the log card, which takes all extra height.
    QFrame* body = ui::plain_frame(this, THEME_BG);
    root->addLayout(ui::padded(body, Pad{14, 6, 14, 12}), 1);
    QGridLayout* body_grid = ui::grid(body);
    body_grid->setColumnStretch(0, 1);
    body_grid->setColumnStretch(1, 1);
    body_grid->setRowStretch(0, 0);
    body_grid->setRowStretch(1, 1);
    QFrame* left = ui::plain_frame(body, THEME_BG);
    // The 8 here and the 8 on the facing side of the right column together make a gap of 16
    // between the two cards.
    body_grid->addLayout(ui::padded(left, Pad{0, 0, 8, 0}), 0, 0);
    QFrame* right = ui::plain_frame(body, THEME_BG);
    body_grid->addLayout(ui::padded(right, Pad{8, 0, 0, 0}), 0, 1);

    // 3. The titled cards.
    card_trade = _card(left, QStringLiteral("TRADING (Binance Margin)"));
    QVBoxLayout* left_column = ui::vbox(left);
    left_column->addLayout(ui::padded(card_trade, Pad{0, 0, 0, 12}));
    // Both columns share one grid row as high as the taller card. The stretch takes the spare
    // height in the shorter column, so its card stays at the top at its natural height.
    left_column->addStretch(1);
    card_email = _card(right, QStringLiteral("EMAIL NOTIFY"));
    QVBoxLayout* right_column = ui::vbox(right);
    right_column->addLayout(ui::padded(card_email, Pad{0, 0, 0, 12}));
    right_column->addStretch(1);
    card_logs = _card(body, QStringLiteral("ACTION LOG"));
    body_grid->addWidget(card_logs, 1, 0, 1, 2);
    card_trade->setObjectName(QStringLiteral("card_trade"));
    card_email->setObjectName(QStringLiteral("card_email"));
    card_logs->setObjectName(QStringLiteral("card_logs"));

    // 4-7. Trading form (its values exist already, shared with the engine's settings getter).
    QFrame* g = ui::plain_frame(card_trade, THEME_CARD);
    // The cast is unchecked: it relies on _card giving its frame a QVBoxLayout. If that layout
    // type changes, the casts for card_email and card_logs have to change with it.
    auto* trade_layout = static_cast<QVBoxLayout*>(card_trade->layout());
    trade_layout->addLayout(ui::padded(g, Pad{12, 8, 12, 10}));
    ui::grid(g);
    _labeled_entry(g, QStringLiteral("API Key"), api_key_var, 0, true);
    _labeled_entry(g, QStringLiteral("API Secret"), api_secret_var, 1, true);
    // The refresh takes the chart's pair from symbol_var on every run, not from the saved
    // settings, so a new value there switches the chart without SAVE.
    _labeled_entry(g, QStringLiteral("Pair (e.g. BTCUSDC)"), symbol_var, 2);
    _labeled_entry(g, QStringLiteral("Stop Loss %"), sl_pct_var, 3);
    _labeled_entry(g, QStringLiteral("Take Profit %"), tp_pct_var, 4);
    _labeled_entry(g, QStringLiteral("Safety % (subtracted from maxBorrowable)"), leverage_var, 5);
    auto* g_grid = static_cast<QGridLayout*>(g->layout());

    QFrame* row6 = ui::plain_frame(g, THEME_CARD);
    // Rows 0 to 5 hold the entries above, so the mode row and the check row are placed by hand at
    // 6 and 7, across both columns. A new entry in between means renumbering these.
    g_grid->addLayout(ui::padded(row6, Pad{0, 12, 0, 0}, Qt::AlignVCenter), 6, 0, 1, 2);
    QHBoxLayout* mode_row = ui::hbox(row6);
    mode_row->addWidget(ui::label(row6, QStringLiteral("Mode"), THEME_CARD, THEME_MUTED, FONT_UI));
    // The two buttons share one variable, and the last argument is the value each stands for,
    // separate from its caption. They also share the parent row6, within which Qt lets only one
    // radio button be checked.
    mode_row->addLayout(ui::padded(_radio(row6, QStringLiteral("Cross"), margin_mode_var, "cross"), Pad{10, 0, 10, 0}));
    mode_row->addWidget(_radio(row6, QStringLiteral("Isolated"), margin_mode_var, "isolated"));
    end_row(mode_row);

    QFrame* row7 = ui::plain_frame(g, THEME_CARD);
    g_grid->addLayout(ui::padded(row7, Pad{0, 10, 0, 0}, Qt::AlignVCenter), 7, 0, 1, 2);
    QHBoxLayout* auto_row = ui::hbox(row7);
    auto_row->addWidget(_check(row7, QStringLiteral("Auto Borrow"), auto_borrow_var));
    auto_row->addLayout(ui::padded(_check(row7, QStringLiteral("Auto Repay"), auto_repay_var), Pad{18, 0, 18, 0}));
    end_row(auto_row);

    // 8. Trading buttons.
    QFrame* btns = ui::plain_frame(card_trade, THEME_CARD);
    trade_layout->addLayout(ui::padded(btns, Pad{12, 0, 12, 12}));
    QHBoxLayout* btn_row = ui::hbox(btns);
    // SAVE stores the form and leaves the engine's trading switch alone. START runs the same save
    // first and then arms the engine, so edits need no separate SAVE before it.
    btn_save = _btn(btns, QStringLiteral("SAVE"), [this] { _save_settings(); });
    btn_row->addWidget(btn_save);
    btn_start = _btn(
        btns, QStringLiteral("START"), [this] { _start_trading(); }, true);
    btn_row->addLayout(ui::padded(btn_start, Pad{10, 0, 10, 0}));
    btn_stop = _btn(
        btns, QStringLiteral("STOP"), [this] { _stop_trading(); }, false, true);
    btn_row->addWidget(btn_stop);
    btn_save->setObjectName(QStringLiteral("btn_save"));
    btn_start->setObjectName(QStringLiteral("btn_start"));
    btn_stop->setObjectName(QStringLiteral("btn_stop"));
    end_row(btn_row);

    // 9-10. Mail form.
    QFrame* eg = ui::plain_frame(card_email, THEME_CARD);
    auto* email_layout = static_cast<QVBoxLayout*>(card_email->layout());
    email_layout->addLayout(ui::padded(eg, Pad{12, 8, 12, 10}));
    QGridLayout* eg_grid = ui::grid(eg);
    eg_grid->addLayout(ui::padded(_check(eg, QStringLiteral("Abilita email"), email_enabled_var), Pad{0, 0, 0, 6},
                                  Qt::AlignLeft | Qt::AlignVCenter),
                       0, 0);
    _labeled_option(
        eg, QStringLiteral("Provider"), email_provider_var,
        {QStringLiteral("gmail"), QStringLiteral("outlook"), QStringLiteral("yahoo"), QStringLiteral("custom")}, 1);
    _labeled_entry(eg, QStringLiteral("SMTP Host"), smtp_host_var, 2);
    _labeled_entry(eg, QStringLiteral("SMTP Port"), smtp_port_var, 3);
    eg_grid->addLayout(ui::padded(_check(eg, QStringLiteral("SMTP Secure (SSL)"), smtp_secure_var), Pad{0, 8, 0, 6},
                                  Qt::AlignLeft | Qt::AlignVCenter),
                       4, 0, 1, 2);
    _labeled_entry(eg, QStringLiteral("Email (login)"), smtp_user_var, 5);
    _labeled_entry(eg, QStringLiteral("Password / App Password"), smtp_pass_var, 6, true);
    _labeled_entry(eg, QStringLiteral("To (Recipient)"), mail_to_var, 7);

    // 11. Mail button.
    QFrame* ebtns = ui::plain_frame(card_email, THEME_CARD);
    email_layout->addLayout(ui::padded(ebtns, Pad{12, 0, 12, 12}));
    QHBoxLayout* ebtn_row = ui::hbox(ebtns);
    // The test reads the form as it stands, so new mail settings can be tried before they are
    // saved. With login, password or recipient empty it shows an error and sends nothing.
    btn_test_email = _btn(ebtns, QStringLiteral("Test Email"), [this] { _test_email(); });
    ebtn_row->addWidget(btn_test_email);
    btn_test_email->setObjectName(QStringLiteral("btn_test_email"));
    end_row(ebtn_row);

    // 12. Log card: the log view and a right-hand column share extra width 3 : 2.
    QFrame* lg_root = ui::plain_frame(card_logs, THEME_CARD);
    static_cast<QVBoxLayout*>(card_logs->layout())->addLayout(ui::padded(lg_root, Pad{12, 0, 12, 12}), 1);
    QGridLayout* lg_grid = ui::grid(lg_root);
    lg_grid->setColumnStretch(0, 3);
    lg_grid->setColumnStretch(1, 2);
    lg_grid->setRowStretch(0, 1);
    QFrame* lg_left = ui::plain_frame(lg_root, THEME_CARD);
    lg_grid->addLayout(ui::padded(lg_left, Pad{0, 0, 10, 0}), 0, 0);
    QVBoxLayout* log_column = ui::vbox(lg_left);
    log_column->addLayout(ui::padded(
        ui::label(lg_left, QStringLiteral("(log file: PellomarRundel.log)"), THEME_CARD, THEME_MUTED, FONT_SMALL),
        Pad{0, 10, 0, 4}, Qt::AlignLeft));
    txt_log = new QPlainTextEdit(lg_left);
    txt_log->setObjectName(QStringLiteral("txt_log"));
    txt_log->setFont(qfont(FONT_MONO));
    txt_log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Lines break between words where possible and inside a word otherwise, so a long unbroken
    // text still fits the width of the view.
    txt_log->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    log_column->addWidget(txt_log, 1);
    QFrame* lg_right = ui::plain_frame(lg_root, THEME_CARD);
    lg_grid->addWidget(lg_right, 0, 1);
    QGridLayout* right_grid = ui::grid(lg_right);
    // Spare height goes to row 1, the chart; the status card in row 0 keeps its natural height.
    right_grid->setRowStretch(1, 1);
    right_grid->setColumnStretch(0, 1);

    // 13. Status card.
    card_state = bordered_card(lg_right, "card_state");
    right_grid->addLayout(ui::padded(card_state, Pad{0, 10, 0, 10}, Qt::AlignVCenter), 0, 0);
    QGridLayout* state_grid = ui::grid(card_state);
    state_grid->setColumnStretch(1, 1);
    state_grid->addLayout(
        ui::padded(ui::label(card_state, QStringLiteral("DECISION / POSITION"), THEME_CARD_2, THEME_TEXT, FONT_SMALL_B),
                   Pad{10, 10, 10, 6}, Qt::AlignLeft | Qt::AlignVCenter),
        0, 0, 1, 2);
    // Adds one caption and value pair and returns only the value label, since the caption never
    // changes afterwards. The refresh finds the value through the member that stores the returned
    // pointer.
    const auto status_row = [&](int row, const char* name, const QString& caption, const QString& initial,
                                const char* colour) {
        // The last row gets the card's bottom margin: row 4 ends with 2, row 5 with 10. If a row
        // is added below, the test for 5 has to move to the new last row.
        const Pad pad{10, 2, 10, row == 5 ? 10 : 2};
        state_grid->addLayout(ui::padded(ui::label(card_state, caption, THEME_CARD_2, THEME_MUTED, FONT_SMALL), pad,
                                         Qt::AlignLeft | Qt::AlignVCenter),
                              row, 0);
        QLabel* value = ui::label(card_state, initial, THEME_CARD_2, colour, FONT_UI_BOLD);
        value->setObjectName(QString::fromLatin1(name));
        state_grid->addLayout(ui::padded(value, pad, Qt::AlignRight | Qt::AlignVCenter), row, 1);
        return value;
    };
    // The warning colour lasts only until the first status refresh: a "-" is none of BUY, SELL or
    // HOLD, and _refresh_status_card shows such texts in the muted colour.
    lbl_decision = status_row(1, "lbl_decision", QStringLiteral("Decision"), QStringLiteral("-"), THEME_WARNING);
    lbl_action = status_row(2, "lbl_action", QStringLiteral("Action"), QStringLiteral("-"), THEME_TEXT);
    lbl_position =
        status_row(3, "lbl_position", QStringLiteral("Position (DEBT)"), QStringLiteral("UNKNOWN"), THEME_MUTED);
    lbl_sltp = status_row(4, "lbl_sltp", QStringLiteral("SL / TP"), QStringLiteral("-"), THEME_MUTED);
    lbl_equity =
        status_row(5, "lbl_equity", QStringLiteral("Estimated equity (Quote)"), QStringLiteral("-"), THEME_MUTED);

    // 14. Chart card.
    card_chart = bordered_card(lg_right, "card_chart");
    right_grid->addWidget(card_chart, 1, 0);
    // _build_chart fetches this layout back with an unchecked cast to QGridLayout and puts the
    // canvas at row 1, column 0, so the layout type and the free cell below the title must stay as
    // they are.
    QGridLayout* chart_grid = ui::grid(card_chart);
    chart_grid->setRowStretch(1, 1);
    chart_grid->setColumnStretch(0, 1);
    chart_grid->addLayout(
        ui::padded(ui::label(card_chart, QStringLiteral("1-DAY CHART"), THEME_CARD_2, THEME_TEXT, FONT_SMALL_B),
                   Pad{10, 10, 10, 6}, Qt::AlignLeft | Qt::AlignVCenter),
        0, 0);

    // 15. Download schedule.
    _chart_canvas = nullptr;
    // A null figure means there is nothing to draw on: both refresh paths test it before drawing
    // and discard the item they took from the queue.
    _chart_fig = nullptr;
    _chart_fetching = std::make_shared<std::atomic<bool>>(false);
    // Zero makes the first download due at once. With the clock at 1000, _schedule_chart finds
    // 1000 >= 0, starts the download and sets the next one for 1030.
    _chart_next_at = 0.0;
    // An empty optional differs from every string, so the first pair counts as changed, even when
    // its text is empty.
    _chart_symbol.reset();
    // Created before the early return below because _first_refresh polls the queue even when there
    // are no charts; a null pointer there would be dereferenced.
    _chart_data_q = std::make_shared<ChartQueue>();

    // 16-17. The notice without Qt Charts, the chart with it.
    if (!_have_charts) {
        chart_grid->addLayout(ui::padded(ui::label(card_chart, chart_notice(), THEME_CARD_2, THEME_WARNING, FONT_SMALL),
                                         Pad{10, 0, 10, 10}, Qt::AlignLeft | Qt::AlignVCenter),
                              1, 0);
        // Leaves the figure and canvas null. Widgets that must appear with or without charts have
        // to be added above this point.
        return;
    }
    _build_chart();
}

} // namespace pellomar
