// STUB
#include "app_ui.hpp"
namespace morvane {
void AppUI::_build_log() {}
void AppUI::toggle_log() {}
void AppUI::_restore_log_split() {}
void AppUI::on_clear() {}
void AppUI::append_log(const QString&, const QString&) {}
}  // namespace morvane
