#pragma once
// The window's one style sheet picks a look by the widget's "kind" property.
//
// Named styles: "Card" (frame), "CardTitle", "CardSub" (labels), "Modern"
// (QLineEdit and QComboBox), "Primary", "Ghost", "Subtle" (buttons).
// Direct looks: "FieldLabel", "Caption" (labels inside cards), "TextView"
// (QPlainTextEdit), "CardPlain" (plain frames/labels/check boxes on a card).

#include <QString>

class QWidget;

namespace morvane {

void set_kind(QWidget* widget, const char* kind);

// The application style sheet built from the palette (see AppUI fields).
QString build_style_sheet(const struct Palette& p);

struct Palette {
    QString accent = "#d51920";
    QString accent_hover = "#b3151b";
    QString bg = "#0f0f10";
    QString surface = "#141416";
    QString card = "#1b1c1f";
    QString border = "#2a2b31";
    QString text = "#f4f4f5";
    QString muted = "#b0b2b8";
    QString running_green = "#1f8b4c";
    QString stopped_gray = "#3a3a3a";
};

}  // namespace morvane
