#pragma once
// The window's one style sheet picks a look by the widget's "kind" property.
//
// Named styles: "Card" (frame), "CardTitle", "CardSub" (labels), "Modern"
// (QLineEdit and QComboBox), "Primary", "Ghost", "Subtle" (buttons).
// Direct looks: "FieldLabel", "Caption" (labels inside cards), "TextView"
// (QPlainTextEdit), "CardPlain" (plain frames/labels/check boxes on a card).
// The frame's own: "Body" (bg), "Header", "HeaderPlain", "HeaderTitle",
// "HeaderSub", "HeaderNote" (the header bar and its contents), "Pill",
// "PillDot", "PillLabel" (the status pill), "LogFrame" (the log's border).

#include <QString>

class QApplication;
class QFont;
class QWidget;

namespace morvane {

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

// Gives the widget a look of the style sheet (and, for the looks a sheet
// cannot express, sets them on the widget) and repolishes it.
void set_kind(QWidget* widget, const char* kind);

// The application style sheet built from the palette.
QString build_style_sheet(const Palette& p);

// Switches the application to the flat Fusion base theme and the interface
// font. Called before any widget exists (main and the tests).
void setup_application(QApplication& app);

// "Cascadia Code" 10, falling back to whatever fixed-pitch font is installed.
QFont text_view_font();

}  // namespace morvane
