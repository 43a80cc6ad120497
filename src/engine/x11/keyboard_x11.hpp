#pragma once
// The X11 keyboard (XTest), also the key state on a Wayland desktop through
// XWayland.

#include "engine/keyboard_backend.hpp"

#include <memory>

namespace morvane {

// Opens the X display's keyboard or throws KeyboardError saying what is
// missing and how to get it. `xwayland`: the display is XWayland on a
// Wayland desktop, which the messages of an undelivered key and a lost
// connection say.
std::shared_ptr<KeyboardBackend> open_x11_keyboard(bool xwayland = false);

}  // namespace morvane
