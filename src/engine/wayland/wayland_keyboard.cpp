// The keyboard on Linux. In an X11 session: XTest (x11/keyboard_x11.cpp).
// In a Wayland session, XTest reaches only XWayland's windows, so the first
// way in the compositor offers is taken: wlroots' virtual keyboard, KDE's
// fake input, GNOME's remote desktop; XTest through XWayland is the last
// resort, and the user is told that keys reach only X11 windows then.

#include "engine/wayland/portal_shortcuts.hpp"
#include "engine/wayland/ways_in.hpp"
#include "engine/x11/keyboard_x11.hpp"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace morvane {
namespace {

bool set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

// The X11 keyboard through XWayland, when nothing better is offered: its
// notice says what that means for the user.
class XWaylandFallback final : public KeyboardBackend {
public:
    XWaylandFallback(std::shared_ptr<KeyboardBackend> x11, std::string why) : _x11(std::move(x11)), _why(std::move(why)) {}
    void press_key(const std::string& key) override { _x11->press_key(key); }
    void release_key(const std::string& key) override { _x11->release_key(key); }
    bool is_key_down(const std::string& key) override { return _x11->is_key_down(key); }
    bool is_chord_down(const std::vector<std::string>& keys) override { return _x11->is_chord_down(keys); }
    void check_key(const std::string& key) override { _x11->check_key(key); }
    void release_all() noexcept override { _x11->release_all(); }
    std::vector<FollowedKey> follow_keys(const std::vector<GlobalKey>& keys, const KeyDownFn& on_down) override {
        return _x11->follow_keys(keys, on_down);
    }
    bool tells_of_loss() const override { return _x11->tells_of_loss(); }
    std::string notice() const override {
        return "Wayland session: " + _why +
               " Keys go through XWayland and reach only X11 windows, not native Wayland ones.";
    }
    bool notice_warns() const override { return true; }
    bool key_state_global() const override { return false; }
    std::string way_in() const override { return "xwayland"; }
    Reach reaches() const override { return _x11->reaches() == Reach::none ? Reach::none : Reach::x11_only; }

private:
    std::shared_ptr<KeyboardBackend> _x11;
    std::string _why;
};

using WayIn = std::shared_ptr<KeyboardBackend> (*)(std::shared_ptr<KeyboardBackend>);

struct Way {
    const char* what;
    WayIn open;
};

std::shared_ptr<KeyboardBackend> open_wayland_keyboard() {
    // No Wayland interface lets a client read the keyboard's state; XWayland
    // reports keys while one of its windows (ours among them) has the focus.
    std::shared_ptr<KeyboardBackend> x11;
    std::string x11_error;
    if (set("DISPLAY")) {
        try {
            x11 = open_x11_keyboard(true);
        } catch (const KeyboardError& e) {
            x11_error = e.what();
        }
    }

    static const Way ways[] = {
        {"a wlroots virtual keyboard", &wayland::open_virtual_keyboard},
        {"KDE's fake input", &wayland::open_kde_fake_input},
        {"GNOME's remote desktop", &wayland::open_gnome_remote_desktop},
    };
    std::string failures;
    for (const Way& way : ways) {
        try {
            if (auto kb = way.open(x11)) {
                // Where the desktop offers it, the stop key as a global shortcut.
                return wayland::with_portal_stop_key(std::move(kb));
            }
        } catch (const wayland::WayInRefused& e) {
            failures += std::string(" ") + way.what + " is not open to Morvane: " + e.what() + ".";
        } catch (const KeyboardError& e) {
            failures += std::string(" ") + way.what + " failed: " + e.what() + ".";
        }
    }

    std::string why;
    if (failures.empty()) {
        why = "the compositor offers no way in for key events (";
        for (const Way& way : ways) why += std::string(&way == ways ? "" : ", ") + way.what;
        why += ").";
    } else {
        why = "no way in for key events works:" + failures;
    }
    if (x11) return std::make_shared<XWaylandFallback>(std::move(x11), why);
    throw KeyboardError("Wayland session: " + why +
                        (x11_error.empty() ? std::string(" XWayland is not running either (DISPLAY is not set).")
                                           : " XWayland cannot be used either: " + x11_error));
}

}  // namespace

std::shared_ptr<KeyboardBackend> open_platform_keyboard() {
    if (set("WAYLAND_DISPLAY")) return open_wayland_keyboard();
    return open_x11_keyboard();
}

}  // namespace morvane
