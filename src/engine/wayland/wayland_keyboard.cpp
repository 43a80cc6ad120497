// The keyboard on Linux: on a Wayland desktop the compositor's own way of
// taking key events, with the X11 backend (through XWayland) answering the
// key state; elsewhere the X11 keyboard.

#include "engine/keyboard_backend.hpp"
#include "engine/wayland/gnome_remote_desktop.hpp"
#include "engine/x11/keyboard_x11.hpp"

#include <cstdlib>

namespace morvane {

std::shared_ptr<KeyboardBackend> open_platform_keyboard() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland) {
        std::shared_ptr<KeyboardBackend> key_state;
        const char* display = std::getenv("DISPLAY");
        if (display && *display) {
            try {
                key_state = open_x11_keyboard();
            } catch (const KeyboardError&) {
                // Keys still go out; only the stop key is not seen.
            }
        }
        if (auto kb = wayland::open_gnome_remote_desktop(key_state)) return kb;
    }
    return open_x11_keyboard();
}

}  // namespace morvane
