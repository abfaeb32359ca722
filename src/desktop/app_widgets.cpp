// The small builders that give every widget of the window the same flat, dark look, and the bindings
// between the form's values and their widgets.
#include "desktop/app.hpp"
#include "desktop/theme.hpp"
#include "desktop/widget_style.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>

namespace pellomar {

using ui::Pad;

namespace {

QString css(const char* colour) {
    return QString::fromLatin1(colour);
}

QGridLayout* grid_of(QWidget* parent) {
    auto* layout = qobject_cast<QGridLayout*>(parent->layout());
    return layout ? layout : ui::grid(parent);
}

// Row 0 of a form has no space above it; every later row has 6 pixels.
Pad caption_pad(int row) {
    return Pad{0, row == 0 ? 0 : 6, 10, 0};
}

void form_caption(QWidget* parent, const QString& text, int row, QWidget* buddy) {
    QLabel* caption = ui::label(parent, text, THEME_CARD, THEME_MUTED, FONT_UI);
    caption->setBuddy(buddy);
    grid_of(parent)->addLayout(ui::padded(caption, caption_pad(row), Qt::AlignLeft | Qt::AlignVCenter), row, 0);
}

} // namespace

QFrame* App::_card(QWidget* parent, const QString& title) {
    auto* card = new QFrame(parent);
    ui::set_surface(card, THEME_CARD);
    ui::set_look(card, "card", QStringLiteral("true"));
    QVBoxLayout* layout = ui::vbox(card);
    QFrame* title_row = ui::plain_frame(card, THEME_CARD);
    QHBoxLayout* row = ui::hbox(title_row);
    row->addWidget(ui::label(title_row, title, THEME_CARD, THEME_TEXT, FONT_SUBTITLE));
    row->addStretch(1);
    layout->addLayout(ui::padded(title_row, Pad{12, 10, 12, 0}));
    return card;
}

Badge* App::_badge(QWidget* parent, const QString& text, const char* color) {
    auto* badge = new Badge(parent);
    QVBoxLayout* layout = ui::vbox(badge);
    badge->_label = new QLabel(text, badge);
    badge->_label->setFont(qfont(FONT_UI_BOLD));
    ui::set_surface(badge, THEME_PANEL);
    ui::set_look(badge, "badge", QStringLiteral("frame"));
    ui::set_surface(badge->_label, THEME_PANEL);
    ui::set_look(badge->_label, "badge", QStringLiteral("label"));
    layout->addWidget(badge->_label);
    _set_badge(badge, text, color);
    return badge;
}

// Border first, then text and text colour; the refresh sets a badge on every run, so only what differs
// from what it shows is touched.
void App::_set_badge(Badge* badge, const QString& text, const char* color) {
    ui::set_tone(badge, color);
    _show_value(badge->_label, text, color);
}

void App::_show_value(QLabel* label, const QString& text, const char* color) {
    if (label->text() != text) label->setText(text);
    ui::set_tone(label, color);
}

QPushButton* App::_btn(QWidget* parent, const QString& text, std::function<void()> cmd, bool accent, bool danger) {
    const char* border = THEME_BORDER;
    if (accent) border = THEME_ACCENT;
    if (danger) border = THEME_DANGER;
    auto* button = new QPushButton(text, parent);
    button->setFont(qfont(FONT_UI_BOLD));
    button->setCursor(Qt::PointingHandCursor);
    ui::set_look(button, "edge", css(border));
    connect(button, &QPushButton::clicked, this, [this, cmd = std::move(cmd)] { _guarded(cmd); });
    return button;
}

QRadioButton* App::_radio(QWidget* parent, const QString& text, StringVar& var, const std::string& value) {
    auto* radio = new QRadioButton(text, parent);
    if (!_indicator_style) _indicator_style = ui::indicator_style(this);
    radio->setStyle(_indicator_style);
    radio->setFont(qfont(FONT_UI));
    ui::set_surface(radio, THEME_CARD);
    ui::set_tone(radio, THEME_TEXT);
    // Checked exactly while the value holds this button's value (so possibly none of a group is).
    radio->setAutoExclusive(false);
    radio->setChecked(var.get() == value);
    QPointer<QRadioButton> guard(radio);
    var.on_change([guard, value](const std::string& now) {
        if (guard) guard->setChecked(now == value);
    });
    connect(radio, &QRadioButton::clicked, this, [radio, &var, value] {
        var.set(value);
        radio->setChecked(true);
    });
    return radio;
}

QCheckBox* App::_check(QWidget* parent, const QString& text, BooleanVar& var) {
    auto* check = new QCheckBox(text, parent);
    if (!_indicator_style) _indicator_style = ui::indicator_style(this);
    check->setStyle(_indicator_style);
    check->setFont(qfont(FONT_UI));
    ui::set_surface(check, THEME_CARD);
    ui::set_tone(check, THEME_TEXT);
    check->setChecked(var.get());
    QPointer<QCheckBox> guard(check);
    var.on_change([guard](const bool& now) {
        if (guard && guard->isChecked() != now) guard->setChecked(now);
    });
    connect(check, &QCheckBox::toggled, this, [&var](bool on) { var.set(on); });
    return check;
}

QLineEdit* App::_labeled_entry(QWidget* parent, const QString& label, StringVar& var, int row, bool masked) {
    // The window's style sheet supplies the mask character "•". A line edit reads it when it is made and
    // when its style changes, not when polished: so it is made without a parent, given its look, and
    // takes the window's rules when it joins its parent.
    auto* entry = new QLineEdit;
    entry->setAccessibleName(label);
    ui::set_look(entry, "entry", QStringLiteral("true"));
    entry->setParent(parent);
    if (masked) entry->setEchoMode(QLineEdit::Password);
    form_caption(parent, label, row, entry);
    entry->setText(QString::fromStdString(var.get()));
    QPointer<QLineEdit> guard(entry);
    var.on_change([guard](const std::string& now) {
        const QString text = QString::fromStdString(now);
        if (guard && guard->text() != text) guard->setText(text);
    });
    connect(entry, &QLineEdit::textChanged, this, [&var](const QString& text) { var.set(text.toStdString()); });
    QGridLayout* layout = grid_of(parent);
    layout->addLayout(ui::padded(entry, Pad{0, caption_pad(row).top, 0, 0}, Qt::AlignVCenter), row, 1);
    layout->setColumnStretch(1, 1);
    return entry;
}

QComboBox* App::_labeled_option(QWidget* parent, const QString& label, StringVar& var, const QStringList& values,
                                int row) {
    auto* option = new QComboBox(parent);
    option->setAccessibleName(label);
    form_caption(parent, label, row, option);
    option->addItems(values);
    ui::set_look(option, "option", QStringLiteral("true"));
    // A value that is none of the choices still shows, as the option menu's own text.
    const auto show = [values](QComboBox* box, const std::string& now) {
        const QString text = QString::fromStdString(now);
        const auto index = static_cast<int>(values.indexOf(text));
        box->setPlaceholderText(index < 0 ? text : QString());
        box->setCurrentIndex(index);
    };
    show(option, var.get());
    QPointer<QComboBox> guard(option);
    var.on_change([guard, show](const std::string& now) {
        if (guard) show(guard, now);
    });
    connect(option, &QComboBox::activated, this,
            [&var, values](int index) { var.set(values.value(index).toStdString()); });
    QGridLayout* layout = grid_of(parent);
    layout->addLayout(ui::padded(option, Pad{0, caption_pad(row).top, 0, 0}, Qt::AlignVCenter), row, 1);
    layout->setColumnStretch(1, 1);
    return option;
}

} // namespace pellomar
