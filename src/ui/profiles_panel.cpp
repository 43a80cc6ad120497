// STUB
#include "app_ui.hpp"
namespace morvane {
// The profile handlers here change nothing, and the prompt returns a null QString without asking.
void AppUI::_build_profiles_right() {}
void AppUI::on_profile_selected() {}
void AppUI::_refresh_profile_combo() {}
void AppUI::on_save_profile() {}
void AppUI::on_save_as() {}
void AppUI::on_delete_profile() {}
QString AppUI::_prompt_text(const QString&, const QString&) { return {}; }
}  // namespace morvane
