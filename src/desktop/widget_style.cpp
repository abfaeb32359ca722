/*
 * Gives the widgets their look through one style sheet, a few dynamic properties and a small
 * custom style. window_style_sheet generates rules keyed on property values, and set_look changes
 * such a value and has the widget polished again so that the matching rule takes effect. The
 * factories for frames and labels go through set_surface and set_tone, so their colours come from
 * the sheet too. Radio and check marks are painted by a proxy style instead.
 */
#include "desktop/widget_style.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QStyleOption>

#include <QVariant>

namespace pellomar::ui {

namespace {

// Repaints two primitives, the radio and the check indicator, and forwards the rest to the base
// style.
class IndicatorStyle final : public QProxyStyle {
public:
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        const bool radio = element == PE_IndicatorRadioButton;
        if (!radio && element != PE_IndicatorCheckBox) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        // The painter belongs to the caller; save and restore keep the pen, brush and antialiasing
        // set here from leaking into later drawing.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // A one-pixel pen is centred on its path, so the half-pixel inset puts the outline on
        // whole pixels. A 16 by 16 rectangle at the origin becomes 0.5 to 15.5, 15 wide.
        const QRectF box = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
        painter->setPen(QPen(qcolor(THEME_MUTED), 1.0));
        painter->setBrush(qcolor(THEME_PANEL));
        if (radio)
            painter->drawEllipse(box);
        else
            painter->drawRect(box);
        if (option->state & State_On) {
            const QColor mark = qcolor(THEME_TEXT);
            if (radio) {
                painter->setPen(Qt::NoPen);
                painter->setBrush(mark);
                // For a box 15 wide the inset is 4.5 on each side, which leaves a dot 6 wide.
                const double inset = box.width() * 0.3;
                painter->drawEllipse(box.adjusted(inset, inset, -inset, -inset));
            } else {
                QPainterPath tick;
                // The points are fractions of the box, so the tick scales with it. For the box
                // from 0.5 to 15.5 they are (3.8, 8.3), (6.8, 11.3) and (12.2, 4.7); y grows
                // downwards, so the middle point is the lowest.
                tick.moveTo(box.left() + box.width() * 0.22, box.top() + box.height() * 0.52);
                tick.lineTo(box.left() + box.width() * 0.42, box.top() + box.height() * 0.72);
                tick.lineTo(box.left() + box.width() * 0.78, box.top() + box.height() * 0.28);
                painter->setPen(QPen(mark, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                painter->setBrush(Qt::NoBrush);
                painter->drawPath(tick);
            }
        }
        painter->restore();
    }
};

} // namespace

QStyle* indicator_style(QObject* owner) {
    auto* style = new IndicatorStyle;
    // QWidget::setStyle does not take ownership, so the parent is what deletes the style. The
    // owner must outlive the widgets that use it.
    style->setParent(owner);
    return style;
}

QBoxLayout* padded(QWidget* widget, Pad pad, Qt::Alignment align) {
    // Created without a parent: the caller has to add the box to another layout or set it on a
    // widget, which then takes ownership.
    auto* box = new QVBoxLayout;
    box->setContentsMargins(pad.left, pad.top, pad.right, pad.bottom);
    box->setSpacing(0);
    box->addWidget(widget, 0, align);
    return box;
}

QString window_style_sheet() {
    const auto c = [](const char* colour) { return QString::fromLatin1(colour); };
    QString sheet;
    // Each colour gets its own four rules, so a colour missing from this list can be set as a
    // property but matches nothing. For "#0B1020" the first rule reads *[surface="#0B1020"] {
    // background-color: #0B1020; }.
    for (const char* colour : {THEME_BG, THEME_PANEL, THEME_CARD, THEME_CARD_2, THEME_BORDER, THEME_TEXT, THEME_MUTED,
                               THEME_ACCENT, THEME_WARNING, THEME_SUCCESS, THEME_DANGER}) {
        sheet += QStringLiteral("*[surface=\"%1\"] { background-color: %1; }\n"
                                "*[tone=\"%1\"] { color: %1; }\n"
                                "QFrame[badge=\"frame\"][tone=\"%1\"] { border: 1px solid %1; }\n"
                                "QPushButton[edge=\"%1\"] { border: 1px solid %1; }\n")
                     .arg(c(colour));
    }
    sheet += QStringLiteral("QFrame[card=\"true\"] { border: 1px solid %1; }\n").arg(c(THEME_BORDER));
    sheet += QStringLiteral("QLabel[badge=\"label\"] { border: none; padding: 6px 10px; }\n");
    // [edge] without a value matches a button with any edge colour; the border itself comes from
    // the rule generated for that colour above.
    sheet += QStringLiteral("QPushButton[edge] { background-color: %1; color: %2; padding: 8px 14px; }\n"
                            "QPushButton[edge]:hover, QPushButton[edge]:pressed { background-color: %3; color: %2; }\n")
                 .arg(c(THEME_CARD_2), c(THEME_TEXT), c(THEME_PANEL));
    // Focus changes the border's colour but not its width, so the text does not shift.
    sheet += QStringLiteral("QLineEdit[entry=\"true\"] { background-color: %1; color: %2; border: 1px solid %3; "
                            "padding: 2px; lineedit-password-character: 8226; }\n"
                            "QLineEdit[entry=\"true\"]:focus { border: 1px solid %4; }\n")
                 .arg(c(THEME_PANEL), c(THEME_TEXT), c(THEME_BORDER), c(THEME_ACCENT));
    // The drop-down list is a view of its own inside the combo box, so it needs its colours set
    // through a descendant selector.
    sheet += QStringLiteral("QComboBox[option=\"true\"] { background-color: %1; color: %2; border: 1px solid %3; "
                            "padding: 3px 8px; }\n"
                            "QComboBox[option=\"true\"]:hover { background-color: %4; color: %2; }\n"
                            "QComboBox[option=\"true\"] QAbstractItemView { background-color: %1; color: %2; "
                            "selection-background-color: %4; selection-color: %2; }\n")
                 .arg(c(THEME_PANEL), c(THEME_TEXT), c(THEME_BORDER), c(THEME_CARD_2));
    // Selected by object name: the log view must be named "txt_log" to get these colours.
    sheet += QStringLiteral("QPlainTextEdit#txt_log { background-color: %1; color: %2; border: 1px solid %3; }\n"
                            "QPlainTextEdit#txt_log:focus { border: 1px solid %4; }\n")
                 .arg(c(THEME_PANEL), c(THEME_TEXT), c(THEME_BORDER), c(THEME_ACCENT));
    // Being last decides only between rules of equal specificity; one that also names a type, such
    // as QFrame[card="true"], still outranks this.
    sheet += QStringLiteral("*[bare=\"true\"] { border: none; }\n");
    return sheet;
}

void set_look(QWidget* widget, const char* property, const QString& value) {
    const QVariant now = widget->property(property);
    // isValid tells a property that was never set from one holding an empty text, so a first empty
    // value is still stored.
    if (now.isValid() && now.toString() == value) return;
    widget->setProperty(property, value);
    // A widget not yet polished picks the rules up when it is; a polished one is polished again, which
    // is the one costly step and happens only on a real change.
    if (widget->testAttribute(Qt::WA_WState_Polished)) {
        // Property selectors are not evaluated again when a property changes. Unpolish and polish
        // make the style match its rules anew, and update() schedules the repaint.
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
        widget->update();
    }
}

void set_surface(QWidget* widget, const char* bg) {
    set_look(widget, "surface", QString::fromLatin1(bg));
}

void set_tone(QWidget* widget, const char* fg) {
    set_look(widget, "tone", QString::fromLatin1(fg));
}

QVBoxLayout* vbox(QWidget* owner) {
    // With an owner the layout is installed on that widget, which must not have one yet; with null
    // it stays free for the caller to nest.
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

QHBoxLayout* hbox(QWidget* owner) {
    auto* layout = new QHBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

QGridLayout* grid(QWidget* owner) {
    auto* layout = new QGridLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    // On a grid this sets both the horizontal and the vertical spacing.
    layout->setSpacing(0);
    return layout;
}

QFrame* plain_frame(QWidget* parent, const char* bg) {
    auto* frame = new QFrame(parent);
    // The colour must be one of those window_style_sheet lists, or the frame gets no background
    // rule.
    set_surface(frame, bg);
    return frame;
}

QLabel* label(QWidget* parent, const QString& text, const char* bg, const char* fg, const FontSpec& font) {
    auto* result = new QLabel(text, parent);
    // Set on the widget directly because the style sheet has no font rules.
    result->setFont(qfont(font));
    set_surface(result, bg);
    set_tone(result, fg);
    return result;
}

} // namespace pellomar::ui
