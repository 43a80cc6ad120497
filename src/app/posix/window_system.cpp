#include "app/window_system.hpp"

#include <cstdlib>

namespace morvane {

namespace {

bool set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

}  // namespace

void choose_window_system() noexcept {
    // On a Wayland desktop the stop key is seen only through XWayland, and
    // only while an X11 window has the focus. As an X11 window itself, ours
    // is one of them: the stop key then works while the user is in Morvane,
    // as it does on an X11 desktop. Natively on Wayland it would not.
    // Called before any thread of ours or Qt's exists, so nothing reads the
    // environment meanwhile.
    if (set("WAYLAND_DISPLAY") && set("DISPLAY") && !set("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "xcb", 1);  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace morvane
