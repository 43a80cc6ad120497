#pragma once
// The ways a program can send key events on a Wayland desktop, tried in
// this order by wayland_keyboard.cpp. Each one gives nullptr when the
// compositor does not offer it, throws WayInRefused when the compositor has
// it but keeps it from this program, and throws KeyboardError, with a
// message for the user, when it is offered but fails. `key_state` (may be
// null) answers is_key_down: no Wayland interface lets a client read the
// keyboard's state, so it is the X11 backend through XWayland when there is
// one.

#include "engine/keyboard_backend.hpp"

#include <memory>

namespace morvane::wayland {

// The message says what would let this program in.
class WayInRefused : public KeyboardError {
public:
    using KeyboardError::KeyboardError;
};

// wlroots compositors (sway, Hyprland, river, labwc): zwp_virtual_keyboard_v1,
// with a keymap of our own.
std::shared_ptr<KeyboardBackend> open_virtual_keyboard(std::shared_ptr<KeyboardBackend> key_state);

// KDE Plasma (kwin): org_kde_kwin_fake_input, which kwin offers only to a
// program whose desktop file lists it in X-KDE-Wayland-Interfaces (found by
// the program's executable path, which must be Exec's first word); refused
// on kwin otherwise. Keys go through the compositor's own layout.
std::shared_ptr<KeyboardBackend> open_kde_fake_input(std::shared_ptr<KeyboardBackend> key_state);

// GNOME (Mutter): its remote-desktop session on the session bus
// (gnome_remote_desktop.cpp, built when present).
std::shared_ptr<KeyboardBackend> open_gnome_remote_desktop(std::shared_ptr<KeyboardBackend> key_state);

}  // namespace morvane::wayland
