#pragma once

#include "desktop/theme.hpp"

#include <QBoxLayout>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QString>
#include <QStyle>
#include <QWidget>

namespace pellomar::ui {

// Tk-style outer padding of a widget inside its parent: left, top, right, bottom.
struct Pad {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// The widget in a box of its own whose margins are the padding. Without an alignment the widget fills
// the box; with one it keeps its natural size on the aligned axis.
QBoxLayout* padded(QWidget* widget, Pad pad, Qt::Alignment align = {});

// Gives the widget a style sheet that applies to it alone (not to its children): "#<name> { <rules> }"
// plus any `extra` rules, in which "%1" stands for the widget's selector.
void set_style(QWidget* widget, const QString& rules, const QString& extra = {});

// The selector that set_style uses for the widget.
QString selector(const QWidget* widget);

// Empty layouts: no margins, no spacing (padding is always explicit).
QVBoxLayout* vbox(QWidget* owner);
QHBoxLayout* hbox(QWidget* owner);
QGridLayout* grid(QWidget* owner);

// A plain frame in one background colour.
QFrame* plain_frame(QWidget* parent, const char* bg);

// A label in one background and text colour and one font.
QLabel* label(QWidget* parent, const QString& text, const char* bg, const char* fg, const FontSpec& font);

// The style for radio and check buttons: the indicator filled in the panel colour with a muted outline and
// the mark in the text colour, so it shows on the dark cards. Owned by `owner`.
QStyle* indicator_style(QObject* owner);

// Sets a label's text colour (and keeps its background).
void set_label_colour(QLabel* label, const char* bg, const char* fg);

} // namespace pellomar::ui
