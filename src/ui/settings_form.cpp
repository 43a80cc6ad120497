// STUB
#include "app_ui.hpp"
namespace morvane {
void AppUI::_build_settings_left() {}
void AppUI::_refresh_keymode_fields() {}
void AppUI::_refresh_mode_fields() {}
void AppUI::load_profile(const QString&) {}
// Returns a value-initialized Profile whatever name is passed; it reads nothing from the form's
// inputs.
Profile AppUI::_collect_profile_from_ui(const QString&) { return {}; }
void AppUI::_apply_engine_settings_from_ui() {}
}  // namespace morvane
