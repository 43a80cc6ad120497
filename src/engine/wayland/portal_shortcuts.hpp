#pragma once
// The stop key as a global shortcut of the desktop's GlobalShortcuts portal
// (KDE Plasma 5.27 has one; GNOME 43 does not): the desktop tells us when it
// goes down and up whatever window has the focus, which no Wayland client
// can otherwise learn.

#include "engine/keyboard_backend.hpp"

#include <chrono>
#include <memory>

namespace morvane::wayland {

// `inner` as it is when the session bus has no GlobalShortcuts portal;
// otherwise `inner` with is_key_down answered by the shortcut once the
// desktop has bound the key asked about (the first check asks for it, on a
// thread of its own, and `inner` answers until the desktop has). Another key
// asked about later replaces the shortcut. `timeout` bounds the desktop's
// answer, a question to the user included.
std::shared_ptr<KeyboardBackend> with_portal_stop_key(std::shared_ptr<KeyboardBackend> inner,
                                                      std::chrono::milliseconds timeout = std::chrono::minutes(3));

}  // namespace morvane::wayland
