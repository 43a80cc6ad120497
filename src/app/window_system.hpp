#pragma once

namespace morvane {

// Picks the window system the window runs on before Qt starts: on a Wayland
// desktop with XWayland, XWayland (see posix/window_system.cpp). Leaves a
// choice the user made (QT_QPA_PLATFORM) alone; does nothing on Windows.
void choose_window_system() noexcept;

}  // namespace morvane
