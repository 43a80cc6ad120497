#pragma once
// The compositor's keyboard layout as its clients get it (wl_keyboard's
// keymap), so that a key the layout lacks fails with a clear error: Mutter
// drops a keysym it finds no key for without a word.

#include <cstdint>
#include <memory>
#include <set>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_keyboard;
struct xkb_context;

namespace morvane::wayland {

class CompositorLayout {
public:
    // Connects to $WAYLAND_DISPLAY and reads the seat's keymap; null when
    // there is no display or the seat has no keyboard.
    static std::unique_ptr<CompositorLayout> open();
    ~CompositorLayout();
    CompositorLayout(const CompositorLayout&) = delete;
    CompositorLayout& operator=(const CompositorLayout&) = delete;

    // Whether some key of the current keymap, in any of its layouts and
    // levels, types `keysym`. Takes in a new keymap first, if one came.
    bool has(std::uint32_t keysym);

    // Wayland callbacks.
    void take_keymap(std::uint32_t format, int fd, std::uint32_t size);
    void set_capabilities(std::uint32_t caps) { _caps = caps; }
    void bind_seat(std::uint32_t name, std::uint32_t version);

private:
    CompositorLayout() = default;
    void pump();

    wl_display* _display = nullptr;
    wl_registry* _registry = nullptr;
    wl_seat* _seat = nullptr;
    wl_keyboard* _keyboard = nullptr;
    xkb_context* _xkb = nullptr;
    std::uint32_t _caps = 0;
    bool _have_keymap = false;
    std::set<std::uint32_t> _keysyms;
};

}  // namespace morvane::wayland
