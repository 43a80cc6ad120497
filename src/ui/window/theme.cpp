// The theme: the flat Fusion base style, one application style sheet made
// from the palette, and the few looks a style sheet cannot carry.

#include "ui/window/theme.hpp"


#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

#include <memory>

namespace morvane {

namespace {

constexpr const char* kUiFamily = "Segoe UI";

// Colours the base theme itself uses, where a style of ours takes over the
// drawing but must keep the base theme's look (Ghost's outline, the text of
// disabled widgets).
struct BaseColours {
    QString outline;
    QString disabled_text;
};

BaseColours fusion_colours() {
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    const QPalette pal = fusion ? fusion->standardPalette() : QPalette();
    // Fusion draws button outlines in the window colour darkened by 140 %.
    return {pal.color(QPalette::Window).darker(140).name(),
            pal.color(QPalette::Disabled, QPalette::ButtonText).name()};
}

}  // namespace

QFont text_view_font() {
    QFont f(QStringLiteral("Cascadia Code"));
    // Cascadia Code comes with Windows 11 only. Windows' font matching takes
    // no style hint, so the fixed-pitch fonts to fall back to are named:
    // Consolas is on every Windows since Vista, DejaVu Sans Mono on Linux.
    f.setFamilies({QStringLiteral("Cascadia Code"), QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"),
                   QStringLiteral("Courier New")});
    f.setPointSize(10);
    // Where none of them is there, fontconfig picks a fixed-pitch font.
    f.setStyleHint(QFont::Monospace, QFont::PreferDefault);
    f.setFixedPitch(true);
    return f;
}

void set_kind(QWidget* w, const char* kind) {
    const QString k = QString::fromLatin1(kind);
    w->setProperty("kind", k);
    // Plain QWidget subclasses draw a sheet's background only when asked to.
    w->setAttribute(Qt::WA_StyledBackground, true);
    if (k == QLatin1String("TextView")) {
        // A sheet cannot give a style hint, so the fallback for a missing
        // "Cascadia Code" would be a proportional font.
        w->setFont(text_view_font());
    }
    if (w->testAttribute(Qt::WA_WState_Polished)) {
        w->style()->unpolish(w);
        w->style()->polish(w);
        w->update();
    } else {
        // Polished once, now, so that its size hints hold the kind's font
        // and padding, and not again when it is first shown.
        w->ensurePolished();
    }
}

QString build_style_sheet(const Palette& p) {
    const BaseColours base = fusion_colours();
    auto font = [](int pt, bool bold = false) {
        return QStringLiteral("font-family: \"%1\"; font-size: %2pt; font-weight: %3;")
            .arg(QLatin1String(kUiFamily))
            .arg(pt)
            .arg(bold ? QStringLiteral("bold") : QStringLiteral("normal"));
    };

    QString css;
    auto rule = [&css](const QString& selector, const QString& body) {
        css += selector + QStringLiteral(" { ") + body + QStringLiteral(" }\n");
    };

    // Window and dialogs.
    rule(QStringLiteral("QMainWindow, QDialog, QMessageBox"), QStringLiteral("background-color: %1;").arg(p.bg));

    // The default label style, which CardTitle and CardSub refine.
    rule(QStringLiteral("QLabel"),
         QStringLiteral("background-color: %1; color: %2; %3").arg(p.bg, p.text, font(10)));

    // The frame: body, header bar, status pill.
    rule(QStringLiteral("*[kind=\"Body\"]"), QStringLiteral("background-color: %1;").arg(p.bg));
    rule(QStringLiteral("QFrame[kind=\"Header\"]"),
         QStringLiteral("background-color: %1; border: 1px solid %2;").arg(p.surface, p.border));
    rule(QStringLiteral("*[kind=\"HeaderPlain\"]"), QStringLiteral("background-color: %1; border: none;").arg(p.surface));
    rule(QStringLiteral("QLabel[kind=\"HeaderTitle\"]"),
         QStringLiteral("background-color: %1; color: %2; %3").arg(p.surface, p.text, font(16, true)));
    rule(QStringLiteral("QLabel[kind=\"HeaderSub\"]"),
         QStringLiteral("background-color: %1; color: %2; %3").arg(p.surface, p.muted, font(10)));
    rule(QStringLiteral("QLabel[kind=\"HeaderNote\"]"),
         QStringLiteral("background-color: %1; color: %2; %3").arg(p.surface, p.muted, font(9)));
    rule(QStringLiteral("QFrame[kind=\"Pill\"]"),
         QStringLiteral("background-color: %1; border: 1px solid %2;").arg(p.stopped_gray, p.border));
    rule(QStringLiteral("*[kind=\"PillDot\"]"), QStringLiteral("background-color: %1; border: none;").arg(p.stopped_gray));
    rule(QStringLiteral("QLabel[kind=\"PillLabel\"]"),
         QStringLiteral("background-color: %1; color: white; border: none; padding: 8px 12px; %2")
             .arg(p.stopped_gray, font(10, true)));

    // Cards and what sits on them.
    rule(QStringLiteral("QFrame[kind=\"Card\"]"), QStringLiteral("background-color: %1;").arg(p.card));
    rule(QStringLiteral("QLabel[kind=\"CardTitle\"]"),
         QStringLiteral("background-color: %1; color: %2; %3").arg(p.card, p.text, font(12, true)));
    rule(QStringLiteral("QLabel[kind=\"CardSub\"]"),
         QStringLiteral("background-color: %1; color: %2; %3").arg(p.card, p.muted, font(10)));
    rule(QStringLiteral("*[kind=\"CardPlain\"]"), QStringLiteral("background-color: %1; color: %2;").arg(p.card, p.text));
    rule(QStringLiteral("QLabel[kind=\"CardPlain\"], QCheckBox[kind=\"CardPlain\"]"), font(10));
    // The check box's indicator: a box filled with the card colour. Fusion
    // would outline it in a shade of that same colour, invisible on the card,
    // so the sheet draws it, with a tick of our own.
    rule(QStringLiteral("QCheckBox[kind=\"CardPlain\"]::indicator"),
         QStringLiteral("width: 14px; height: 14px; background-color: %1; border: 1px solid %2;")
             .arg(p.card, base.outline));
    rule(QStringLiteral("QCheckBox[kind=\"CardPlain\"]::indicator:checked"),
         QStringLiteral("image: url(:/morvane/images/check.png);"));
    rule(QStringLiteral("QCheckBox[kind=\"CardPlain\"]::indicator:disabled"),
         QStringLiteral("border-color: %1;").arg(p.border));
    rule(QStringLiteral("QLabel[kind=\"FieldLabel\"]"),
         QStringLiteral("background-color: %1; color: %2; %3").arg(p.card, p.muted, font(10, true)));
    rule(QStringLiteral("QLabel[kind=\"Caption\"]"),
         QStringLiteral("background-color: %1; color: %2; %3").arg(p.card, p.muted, font(10)));

    // Entries: dark field, flat one-pixel edge in the border colour.
    rule(QStringLiteral("QLineEdit[kind=\"Modern\"]"),
         QStringLiteral("background-color: %1; color: %2; border: 1px solid %3; border-radius: 0px; "
                        "padding: 10px; %4")
             .arg(fixed_colours::entry_field, p.text, p.border, font(11)));
    rule(QStringLiteral("QLineEdit[kind=\"Modern\"]:disabled"), QStringLiteral("color: %1;").arg(base.disabled_text));
    // Drop-down lists take only the padding; field, text and arrow stay Fusion's.
    rule(QStringLiteral("QComboBox[kind=\"Modern\"]"), QStringLiteral("padding: 8px;"));

    // Buttons, each with its hover and disabled backgrounds. Hover is matched
    // only while enabled, so a disabled button under the pointer keeps its
    // disabled background.
    auto button_states = [&](const char* kind, const QString& hover, const QString& disabled) {
        rule(QStringLiteral("QPushButton[kind=\"%1\"]:enabled:hover").arg(QLatin1String(kind)),
             QStringLiteral("background-color: %1;").arg(hover));
        rule(QStringLiteral("QPushButton[kind=\"%1\"]:disabled").arg(QLatin1String(kind)),
             QStringLiteral("background-color: %1; color: %2;").arg(disabled, base.disabled_text));
    };
    rule(QStringLiteral("QPushButton[kind=\"Primary\"]"),
         QStringLiteral("background-color: %1; color: white; border: 0px; outline: none; padding: 14px 20px; %2")
             .arg(p.accent, font(11, true)));
    button_states("Primary", p.accent_hover, fixed_colours::primary_disabled);

    rule(QStringLiteral("QPushButton[kind=\"Ghost\"]"),
         QStringLiteral("background-color: %1; color: %2; border: 1px solid %3; padding: 14px 20px; %4")
             .arg(p.card, p.text, base.outline, font(11)));
    button_states("Ghost", fixed_colours::ghost_hover, fixed_colours::button_disabled);

    rule(QStringLiteral("QPushButton[kind=\"Subtle\"]"),
         QStringLiteral("background-color: %1; color: %2; border: 0px; padding: 12px 16px; %3")
             .arg(fixed_colours::subtle_button, p.text, font(10)));
    button_states("Subtle", fixed_colours::subtle_hover, fixed_colours::button_disabled);

    // Multi-line text views (the font comes from set_kind).
    rule(QStringLiteral("QPlainTextEdit[kind=\"TextView\"]"),
         QStringLiteral("background-color: %1; color: %2; border: none;")
             .arg(fixed_colours::text_view_field, p.text));
    // The bordered frame around the log view.
    rule(QStringLiteral("QFrame[kind=\"LogFrame\"]"),
         QStringLiteral("background-color: %1; border: 1px solid %1;").arg(p.border));
    return css;
}

namespace {

// Once an application style sheet is set, QApplication::style() is the sheet's
// wrapper and no longer tells the base style; remember that ours is in place.
constexpr const char* kBaseThemeProperty = "morvane_base_theme";

void use_fusion(QApplication& app) {
    if (app.property(kBaseThemeProperty).toBool()) return;
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        app.setStyle(fusion);
        app.setProperty(kBaseThemeProperty, true);
    }
}

}  // namespace

void setup_application(QApplication& app) {
    use_fusion(app);
    QFont f(QString::fromLatin1(kUiFamily));
    f.setPointSize(10);
    app.setFont(f);
}

void install_style_sheet(const Palette& p) {
    // The flat base theme first (main has set it already; tests may not have),
    // then the default label style and every named style, in one sheet.
    use_fusion(*qApp);
    qApp->setStyleSheet(build_style_sheet(p));
}

}  // namespace morvane
