#pragma once
// The stop key as a global shortcut of the desktop's GlobalShortcuts portal
// (KDE Plasma 5.27 and GNOME 48 have one; GNOME 43 does not): the desktop
// tells us when it goes down and up whatever window has the focus, which no
// Wayland client can otherwise learn.

#include "engine/keyboard_backend.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace morvane::wayland {

// The name of Morvane's desktop entry (<id>.desktop), under which the
// portal and the desktop know it. GNOME keeps the shortcuts a user allowed
// under it.
extern const char* const kDesktopAppId;

struct PortalStopKeyOptions {
    // How long the desktop may take to answer, a question to the user
    // included.
    std::chrono::milliseconds timeout = std::chrono::minutes(3);
    // Registered with the portal before anything else; empty: not at all.
    std::string app_id = kDesktopAppId;
};

// `inner` as it is when the session bus has no GlobalShortcuts portal;
// otherwise `inner` with is_key_down answered by the shortcut once the
// desktop has bound the key asked about (the first check asks for it, on a
// thread of its own, and `inner` answers until the desktop has). Another key
// asked about later replaces the shortcut. Each key is a shortcut of its own
// ("stop-F12"), since a desktop keeps the trigger the user allowed for an id
// and would give the old key for a new one under the same id.
std::shared_ptr<KeyboardBackend> with_portal_stop_key(std::shared_ptr<KeyboardBackend> inner,
                                                      const PortalStopKeyOptions& options = {});
std::shared_ptr<KeyboardBackend> with_portal_stop_key(std::shared_ptr<KeyboardBackend> inner,
                                                      std::chrono::milliseconds timeout);

}  // namespace morvane::wayland
