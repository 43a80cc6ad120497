#pragma once
// The keymap of the seat's keyboard as the compositor hands it to its
// clients (wl_keyboard's keymap), and hands again when the user switches
// layouts. A way in that sends codes places a keysym on a key of it; one
// that sends keysyms checks that the layout has a key for it.

#include <cstdint>
#include <memory>
#include <set>

struct wl_keyboard;
struct wl_seat;
struct xkb_context;
struct xkb_keymap;

namespace morvane::wayland {

class Connection;

class SeatKeymap {
public:
    // Reads the keymap over `conn`, which the caller keeps and makes every
    // call on under its own lock. Throws KeyboardError when the connection
    // fails or xkbcommon cannot start; without a seat or a keyboard there
    // is no keymap (ready() is false).
    explicit SeatKeymap(Connection& conn);
    // The same over a connection of its own to $WAYLAND_DISPLAY, for a way
    // in that has none; null when there is no display, or no keymap.
    static std::unique_ptr<SeatKeymap> open_own();
    ~SeatKeymap();
    SeatKeymap(const SeatKeymap&) = delete;
    SeatKeymap& operator=(const SeatKeymap&) = delete;

    // Takes in a keymap the compositor sent since, without waiting. Throws
    // KeyboardError when the connection is lost.
    void take_new();

    bool ready() const { return _keymap != nullptr; }
    // Counts the keymaps taken in, so that answers kept elsewhere can tell
    // when they are stale.
    unsigned generation() const { return _generation; }

    // The evdev code whose key gives `keysym` in the first layout: a key
    // that gives it unshifted first, else one that gives it on any level;
    // 0 for none.
    std::uint32_t code_for(std::uint32_t keysym) const;
    // Whether some key, in any of the layouts and levels, gives `keysym`.
    bool has(std::uint32_t keysym) const { return _keysyms.count(keysym) != 0; }

private:
    SeatKeymap(std::unique_ptr<Connection> own, Connection& conn);

    static void on_capabilities(void* data, wl_seat* seat, std::uint32_t caps);
    static void on_keymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size);
    void take_keymap(std::uint32_t format, int fd, std::uint32_t size);

    std::unique_ptr<Connection> _own;  // null when the caller's is used
    Connection& _conn;
    xkb_context* _xkb = nullptr;
    wl_seat* _seat = nullptr;
    wl_keyboard* _keyboard = nullptr;
    xkb_keymap* _keymap = nullptr;
    std::set<std::uint32_t> _keysyms;
    unsigned _generation = 0;
};

}  // namespace morvane::wayland
