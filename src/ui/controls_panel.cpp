// STUB
#include "app_ui.hpp"
namespace morvane {
// Gives AppUI's members empty bodies, so calling them changes nothing, while runtime_text returns
// a null QString whatever number it gets.
QString runtime_text(std::int64_t) { return {}; }
void AppUI::_build_controls_right() {}
void AppUI::on_start() {}
void AppUI::on_stop() {}
void AppUI::on_test() {}
void AppUI::set_status(const QString&) {}
void AppUI::update_stats(std::int64_t, std::int64_t) {}
void AppUI::_lock_inputs(bool) {}
void AppUI::_maybe_autostart() {}
void AppUI::show_license() {}
}  // namespace morvane
