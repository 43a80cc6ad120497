// STUB
#include "theme.hpp"
#include "app_ui.hpp"
#include <QStyle>
#include <QWidget>
namespace morvane {
void set_kind(QWidget* w, const char* kind) {
    w->setProperty("kind", QString::fromLatin1(kind));
    // Changing a property does not restyle a widget by itself; unpolish and polish make property
    // selectors match anew.
    w->style()->unpolish(w);
    w->style()->polish(w);
}
QString build_style_sheet(const Palette&) { return {}; }
void AppUI::_setup_styles() {}
}  // namespace morvane
