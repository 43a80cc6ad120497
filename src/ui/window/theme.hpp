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

// The ten colours of the theme. The window is a Palette (AppUI derives from
// it), so these are its fields, set once as it is made.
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

// Colours fixed at their one place of use. They do not follow the palette,
// even where one equals a palette entry.
namespace fixed_colours {
inline constexpr char entry_field[] = "#111113";       // Modern entries
inline constexpr char text_view_field[] = "#101012";   // the log and the licence text
inline constexpr char primary_disabled[] = "#6b1a1d";
inline constexpr char ghost_hover[] = "#2a2b31";
inline constexpr char subtle_button[] = "#23242a";
inline constexpr char subtle_hover[] = "#2b2c33";
inline constexpr char button_disabled[] = "#1a1b1f";   // Ghost and Subtle
inline constexpr char status_dot_stopped[] = "#b0b2b8";
inline constexpr char status_dot_running[] = "#c9ffd9";
inline constexpr char tip_text[] = "#7c7f88";          // the settings card's tip line
inline constexpr char check_box_outline[] = "#6e717a"; // the auto-start box on the card colour
// The activity log's level colours.
inline constexpr char log_info[] = "#b0b2b8";
inline constexpr char log_success[] = "#1f8b4c";
inline constexpr char log_warning[] = "#f39c12";
inline constexpr char log_error[] = "#e74c3c";
inline constexpr char log_highlight[] = "#ff2d3a";
}  // namespace fixed_colours

// Gives the widget a look of the style sheet (and, for the looks a sheet
// cannot express, sets them on the widget) and repolishes it.
void set_kind(QWidget* widget, const char* kind);

// The application style sheet built from the palette.
QString build_style_sheet(const Palette& p);

// The flat base theme and the application style sheet built from `p`, for
// the whole application, its dialogs included.
void install_style_sheet(const Palette& p);

// Switches the application to the flat Fusion base theme and the interface
// font. Called before any widget exists (main and the tests).
void setup_application(QApplication& app);

// "Cascadia Code" 10, falling back to whatever fixed-pitch font is installed.
QFont text_view_font();

}  // namespace morvane
