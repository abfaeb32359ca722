#include "desktop/widget_style.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QStyleOption>

#include <atomic>

namespace pellomar::ui {

namespace {

// Style sheets select by object name, and Qt cascades a sheet to the widget's children, so every styled
// widget needs a name of its own for its rules to stay its own.
QString unique_name() {
    static std::atomic<int> next{0};
    return QStringLiteral("pw%1").arg(++next);
}

class IndicatorStyle final : public QProxyStyle {
public:
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        const bool radio = element == PE_IndicatorRadioButton;
        if (!radio && element != PE_IndicatorCheckBox) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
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
                const double inset = box.width() * 0.3;
                painter->drawEllipse(box.adjusted(inset, inset, -inset, -inset));
            } else {
                QPainterPath tick;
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
    style->setParent(owner);
    return style;
}

QBoxLayout* padded(QWidget* widget, Pad pad, Qt::Alignment align) {
    auto* box = new QVBoxLayout;
    box->setContentsMargins(pad.left, pad.top, pad.right, pad.bottom);
    box->setSpacing(0);
    box->addWidget(widget, 0, align);
    return box;
}

QString selector(const QWidget* widget) {
    return QStringLiteral("#") + widget->objectName();
}

void set_style(QWidget* widget, const QString& rules, const QString& extra) {
    if (widget->objectName().isEmpty()) widget->setObjectName(unique_name());
    const QString sel = selector(widget);
    QString sheet = sel + QStringLiteral(" { ") + rules + QStringLiteral(" }");
    if (!extra.isEmpty()) sheet += QStringLiteral("\n") + QString(extra).replace(QStringLiteral("%1"), sel);
    widget->setStyleSheet(sheet);
}

QVBoxLayout* vbox(QWidget* owner) {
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
    layout->setSpacing(0);
    return layout;
}

QFrame* plain_frame(QWidget* parent, const char* bg) {
    auto* frame = new QFrame(parent);
    set_style(frame, QStringLiteral("background-color: %1;").arg(QString::fromLatin1(bg)));
    return frame;
}

QLabel* label(QWidget* parent, const QString& text, const char* bg, const char* fg, const FontSpec& font) {
    auto* result = new QLabel(text, parent);
    result->setFont(qfont(font));
    set_label_colour(result, bg, fg);
    return result;
}

void set_label_colour(QLabel* label, const char* bg, const char* fg) {
    set_style(label,
              QStringLiteral("background-color: %1; color: %2;").arg(QString::fromLatin1(bg), QString::fromLatin1(fg)));
}

} // namespace pellomar::ui
