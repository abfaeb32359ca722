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

// The window's one style sheet. Widgets carry their look in dynamic properties that its rules select:
// "surface" (background colour), "tone" (text colour; on a badge frame also its border), "card" (the
// one-pixel border of a card), "badge" ("frame" or "label"), "edge" (a button's border colour), "entry",
// "option" and "bare" (no border); the log view is selected by its object name. Colours are the theme's
// "#RRGGBB" texts, so every rule reads as the colour it sets.
QString window_style_sheet();

// Sets a look property. When the widget has already been polished and the value differs, the widget is
// polished again so that the new rules apply; an unchanged value touches nothing.
void set_look(QWidget* widget, const char* property, const QString& value);
void set_surface(QWidget* widget, const char* bg);
void set_tone(QWidget* widget, const char* fg);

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

} // namespace pellomar::ui
