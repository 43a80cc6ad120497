#pragma once
// Keys on GNOME under Wayland: a remote-desktop session of the compositor,
// either Mutter's own D-Bus interface or the RemoteDesktop portal in front
// of it. Key events go out through the session; the global key state comes
// from another backend (XWayland's), since no Wayland interface lets a
// client read it.

#include "engine/keyboard_backend.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace morvane::wayland {

// Opens a keyboard session on the session bus, or gives nullptr when the
// desktop offers neither of the two interfaces. Throws KeyboardError, with
// a message for the user, when one is offered but refuses or fails.
// `key_state` (may be null) answers is_key_down.
std::shared_ptr<KeyboardBackend> open_gnome_remote_desktop(std::shared_ptr<KeyboardBackend> key_state);

// The same with every choice spelt out, for the tests.
struct RemoteDesktopOptions {
    enum class Route {
        automatic,  // Mutter's interface when its name has an owner, else the portal
        mutter,
        portal,
    };
    Route route = Route::automatic;
    // Where the portal's restore token is kept; empty: restore_token_path().
    std::string token_file;
    // How long the portal may take to answer a request, the user's approval
    // in its dialog included.
    std::chrono::milliseconds portal_timeout{std::chrono::minutes(3)};
};
std::shared_ptr<KeyboardBackend> open_gnome_remote_desktop(std::shared_ptr<KeyboardBackend> key_state,
                                                           const RemoteDesktopOptions& options);

// $XDG_STATE_HOME/morvane/portal-restore-token, or
// ~/.local/state/morvane/portal-restore-token; empty without either.
std::string restore_token_path();

}  // namespace morvane::wayland
