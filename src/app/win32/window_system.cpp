/*
 * Fills the shared declaration with an empty body on Windows.
 */
#include "app/window_system.hpp"

namespace morvane {

void choose_window_system() noexcept {}

}  // namespace morvane
