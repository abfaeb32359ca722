#pragma once

#include <QColor>
#include <QFont>
#include <QString>

namespace pellomar {

inline constexpr const char* APP_NAME = "Pellomar Rundel";
inline constexpr const char* LOG_FILE = "PellomarRundel.log";
inline constexpr const char* FATAL_LOG_FILE = "PellomarRundel_fatal.log";
// The settings folder is "." followed by this name in the home directory.
inline constexpr const char* SETTINGS_APP_NAME = "pellomar_rundel";

// Colours of the dark theme, as "#RRGGBB" texts.
inline constexpr const char* THEME_BG = "#1A1F36";
inline constexpr const char* THEME_PANEL = "#0B1020";
inline constexpr const char* THEME_CARD = "#0F1730";
inline constexpr const char* THEME_CARD_2 = "#101B3A";
inline constexpr const char* THEME_BORDER = "#1E2A4A";
inline constexpr const char* THEME_TEXT = "#E6F1FF";
inline constexpr const char* THEME_MUTED = "#9FB3C8";
inline constexpr const char* THEME_ACCENT = "#00FFE1";
inline constexpr const char* THEME_WARNING = "#C9B458";
inline constexpr const char* THEME_SUCCESS = "#3FD1A2";
inline constexpr const char* THEME_DANGER = "#C94A5A";

// A font description: family, size in points, weight. Missing families fall back to Qt's substitution.
struct FontSpec {
    const char* family;
    int size;
    bool bold;
};

inline constexpr FontSpec FONT_UI{"Segoe UI", 10, false};
inline constexpr FontSpec FONT_UI_BOLD{"Segoe UI", 10, true};
inline constexpr FontSpec FONT_SMALL{"Segoe UI", 9, false};
inline constexpr FontSpec FONT_SMALL_B{"Segoe UI", 9, true};
inline constexpr FontSpec FONT_TITLE{"Segoe UI Semibold", 18, false};
inline constexpr FontSpec FONT_SUBTITLE{"Segoe UI", 12, true};
inline constexpr FontSpec FONT_MONO{"Consolas", 9, false};

inline QFont qfont(const FontSpec& desc) {
    QFont font(QString::fromLatin1(desc.family), desc.size, desc.bold ? QFont::Bold : QFont::Normal);
    if (QString::fromLatin1(desc.family) == QStringLiteral("Consolas")) font.setStyleHint(QFont::Monospace);
    return font;
}

inline QColor qcolor(const char* theme_colour) {
    return {QString::fromLatin1(theme_colour)};
}

} // namespace pellomar
