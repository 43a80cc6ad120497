/*
 * Reads the keyboard's xkb keymap from the compositor and answers which evdev code gives a keysym.
 * The constructor binds the seat; its capabilities event leads to a keyboard object, and that
 * object's keymap event carries a file descriptor that is mapped, compiled and indexed. These
 * callbacks run while the connection dispatches, so the constructor's round trips bring the first
 * keymap and take_new() brings later ones. Keymap, keysym set and generation change together,
 * after a compile that succeeded.
 */
#include "engine/wayland/seat_keymap.hpp"

#include "engine/wayland/wayland_client.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace morvane::wayland {
namespace {

// libwayland aborts on an event whose listener entry is null, so the events of no interest get
// empty functions.
void ignore_name(void*, wl_seat*, const char*) {}
void ignore_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void ignore_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void ignore_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void ignore_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void ignore_repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

}  // namespace

SeatKeymap::SeatKeymap(Connection& conn) : SeatKeymap(nullptr, conn) {}

SeatKeymap::SeatKeymap(std::unique_ptr<Connection> own, Connection& conn) : _own(std::move(own)), _conn(conn) {
    _xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (_xkb == nullptr) throw KeyboardError("Wayland: xkbcommon cannot start (out of memory?)");
    // The first seat is the user's.
    _seat = static_cast<wl_seat*>(_conn.bind(wl_seat_interface.name, &wl_seat_interface, 1));
    if (_seat == nullptr) return;
    // Static because libwayland keeps the pointer to the listener, not a copy of it.
    static const wl_seat_listener listener = {&SeatKeymap::on_capabilities, &ignore_name};
    wl_seat_add_listener(_seat, &listener, this);
    // The seat's capabilities, then the keyboard's keymap.
    for (int i = 0; i < 3 && _keymap == nullptr; ++i) _conn.roundtrip();
}

std::unique_ptr<SeatKeymap> SeatKeymap::open_own() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (name == nullptr || *name == '\0') return nullptr;
    try {
        auto own = std::make_unique<Connection>();
        // Taken before the move, which leaves `own` null; the Connection itself stays where it is,
        // so the reference holds.
        Connection& conn = *own;
        std::unique_ptr<SeatKeymap> keymap(new SeatKeymap(std::move(own), conn));
        if (!keymap->ready()) return nullptr;
        return keymap;
    } catch (const KeyboardError&) {
        return nullptr;
    }
}

// The body runs before _own is destroyed, so the proxies go while their connection still exists. A
// borrowed connection must outlive this object too.
SeatKeymap::~SeatKeymap() {
    if (_keyboard) wl_keyboard_destroy(_keyboard);
    if (_seat) wl_seat_destroy(_seat);
    if (_keymap) xkb_keymap_unref(_keymap);
    if (_xkb) xkb_context_unref(_xkb);
}

void SeatKeymap::on_capabilities(void* data, wl_seat* seat, std::uint32_t caps) {
    auto* self = static_cast<SeatKeymap*>(data);
    // Capabilities can be announced again; the null check keeps it to one keyboard.
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && self->_keyboard == nullptr) {
        static const wl_keyboard_listener listener = {&SeatKeymap::on_keymap, &ignore_enter,     &ignore_leave,
                                                      &ignore_key,            &ignore_modifiers, &ignore_repeat};
        self->_keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(self->_keyboard, &listener, self);
    }
}

void SeatKeymap::on_keymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
    static_cast<SeatKeymap*>(data)->take_keymap(format, fd, size);
}

void SeatKeymap::take_keymap(std::uint32_t format, int fd, std::uint32_t size) {
    void* text = MAP_FAILED;
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // The descriptor is ours to close whatever the format; a mapping outlives it.
    close(fd);
    if (text == MAP_FAILED) return;
    // The size counts the terminating zero; strnlen leaves it out and stays within the mapping if
    // there is none.
    xkb_keymap* keymap =
        xkb_keymap_new_from_buffer(_xkb, static_cast<const char*>(text), strnlen(static_cast<const char*>(text), size),
                                   XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    munmap(text, size);
    // One that does not compile leaves the last one standing.
    if (keymap == nullptr) return;
    std::set<std::uint32_t> keysyms;
    for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap); kc <= xkb_keymap_max_keycode(keymap); ++kc) {
        for (xkb_layout_index_t layout = 0; layout < xkb_keymap_num_layouts_for_key(keymap, kc); ++layout) {
            for (xkb_level_index_t level = 0; level < xkb_keymap_num_levels_for_key(keymap, kc, layout); ++level) {
                const xkb_keysym_t* syms = nullptr;
                const int n = xkb_keymap_key_get_syms_by_level(keymap, kc, layout, level, &syms);
                for (int i = 0; i < n; ++i) keysyms.insert(syms[i]);
            }
        }
    }
    if (_keymap) xkb_keymap_unref(_keymap);
    _keymap = keymap;
    _keysyms = std::move(keysyms);
    ++_generation;
}

void SeatKeymap::take_new() { _conn.dispatch_pending(); }

// Searches the first layout alone, so this can be 0 for a keysym that has() finds in another. The
// level is not reported.
std::uint32_t SeatKeymap::code_for(std::uint32_t keysym) const {
    if (_keymap == nullptr || keysym == XKB_KEY_NoSymbol) return 0;
    const xkb_keycode_t min = xkb_keymap_min_keycode(_keymap), max = xkb_keymap_max_keycode(_keymap);
    // Two passes over the whole keyboard: an unshifted match on a high code wins over a shifted
    // one on a lower code.
    for (const bool wanted_first : {true, false}) {
        // An xkb keycode is the evdev code plus 8: keycode 38 returns 30. Starting at 9 keeps 0
        // free to mean none.
        for (xkb_keycode_t kc = std::max<xkb_keycode_t>(min, 9); kc <= max; ++kc) {
            const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(_keymap, kc, 0);
            for (xkb_level_index_t level = 0; level < levels; ++level) {
                if (wanted_first && level > 0) break;
                const xkb_keysym_t* syms = nullptr;
                const int n = xkb_keymap_key_get_syms_by_level(_keymap, kc, 0, level, &syms);
                for (int i = 0; i < n; ++i)
                    if (syms[i] == keysym) return kc - 8;
            }
        }
    }
    return 0;
}

}  // namespace morvane::wayland
