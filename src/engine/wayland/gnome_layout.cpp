/*
 * Opens its own Wayland client connection and keeps the set of every keysym the seat's keymap can
 * type, so a caller can ask whether a keysym has a key. The C listeners at the top carry the
 * object as their data pointer and forward registry, seat and keyboard events to its methods.
 * Opening drives that chain with blocking roundtrips until a keymap has been read. Later queries
 * first take in pending events without waiting, so a new keymap replaces the set before the
 * lookup.
 */
#include "engine/wayland/gnome_layout.hpp"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace morvane::wayland {
namespace {

CompositorLayout& self(void* data) { return *static_cast<CompositorLayout*>(data); }

void on_keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
    self(data).take_keymap(format, fd, size);
}
// Events of no interest still need a handler, because libwayland aborts on a null listener entry.
void on_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void on_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void on_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener kKeyboard = {on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat};

void on_capabilities(void* data, wl_seat*, std::uint32_t caps) { self(data).set_capabilities(caps); }
void on_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeat = {on_capabilities, on_seat_name};

void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
    if (std::strcmp(interface, wl_seat_interface.name) == 0) self(data).bind_seat(name, version);
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry = {on_global, on_global_remove};

}  // namespace

std::unique_ptr<CompositorLayout> CompositorLayout::open() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    // With the variable unset, wl_display_connect(nullptr) would fall back to "wayland-0", so this
    // check must come first.
    if (name == nullptr || *name == '\0') return nullptr;
    std::unique_ptr<CompositorLayout> l(new CompositorLayout);
    l->_display = wl_display_connect(nullptr);
    if (l->_display == nullptr) return nullptr;
    l->_xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (l->_xkb == nullptr) return nullptr;
    l->_registry = wl_display_get_registry(l->_display);
    // The listeners keep this raw pointer; it stays valid when the unique_ptr is moved, since the
    // object itself does not move.
    wl_registry_add_listener(l->_registry, &kRegistry, l.get());
    // The seat, then its capabilities, then the keyboard's keymap.
    for (int i = 0; i < 4 && !l->_have_keymap; ++i) {
        // Typically the first pass binds the seat, the second brings its capabilities and requests
        // the keyboard, and the third delivers the keymap; the fourth is spare.
        if (wl_display_roundtrip(l->_display) < 0) return nullptr;
        if (l->_seat && (l->_caps & WL_SEAT_CAPABILITY_KEYBOARD) && !l->_keyboard) {
            l->_keyboard = wl_seat_get_keyboard(l->_seat);
            wl_keyboard_add_listener(l->_keyboard, &kKeyboard, l.get());
        }
    }
    if (!l->_have_keymap) return nullptr;
    return l;
}

CompositorLayout::~CompositorLayout() {
    // Proxies go before the display they belong to. The null checks matter because open() can give
    // up halfway.
    if (_keyboard) wl_keyboard_destroy(_keyboard);
    if (_seat) wl_seat_destroy(_seat);
    if (_registry) wl_registry_destroy(_registry);
    if (_display) wl_display_disconnect(_display);
    if (_xkb) xkb_context_unref(_xkb);
}

void CompositorLayout::bind_seat(std::uint32_t name, std::uint32_t version) {
    if (_seat) return;  // the first seat is the user's
    // Binding above the advertised version is a protocol error: an offer of 3 binds 3, an offer of
    // 9 binds 5.
    _seat = static_cast<wl_seat*>(wl_registry_bind(_registry, name, &wl_seat_interface, version < 5 ? version : 5));
    wl_seat_add_listener(_seat, &kSeat, this);
}

void CompositorLayout::take_keymap(std::uint32_t format, int fd, std::uint32_t size) {
    // The descriptor is ours once the event arrives, so each path closes it; the mapping below
    // outlives the close.
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) {
        ::close(fd);
        return;
    }
    void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (text == MAP_FAILED) return;
    // The size may count a terminating NUL, which strnlen leaves out without reading past the
    // mapping.
    xkb_keymap* map = xkb_keymap_new_from_buffer(_xkb, static_cast<const char*>(text), strnlen(static_cast<const char*>(text), size),
                                                 XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    ::munmap(text, size);
    if (map == nullptr) return;
    // Collected aside, so a keymap that fails to map or compile leaves the previous set in force.
    std::set<std::uint32_t> keysyms;
    for (xkb_keycode_t kc = xkb_keymap_min_keycode(map); kc <= xkb_keymap_max_keycode(map); ++kc) {
        for (xkb_layout_index_t layout = 0; layout < xkb_keymap_num_layouts_for_key(map, kc); ++layout) {
            for (xkb_level_index_t level = 0; level < xkb_keymap_num_levels_for_key(map, kc, layout); ++level) {
                const xkb_keysym_t* syms = nullptr;
                // A level may give no keysym or several; syms points into the keymap, so the
                // values are copied before the unref.
                const int n = xkb_keymap_key_get_syms_by_level(map, kc, layout, level, &syms);
                for (int i = 0; i < n; ++i) keysyms.insert(syms[i]);
            }
        }
    }
    xkb_keymap_unref(map);
    _keysyms = std::move(keysyms);
    _have_keymap = true;
}

// Reads what the compositor has sent since, without waiting.
void CompositorLayout::pump() {
    while (wl_display_prepare_read(_display) != 0) wl_display_dispatch_pending(_display);
    wl_display_flush(_display);
    pollfd p{wl_display_get_fd(_display), POLLIN, 0};
    // A successful prepare_read must be matched by either a read or a cancel; the zero timeout
    // keeps this from blocking.
    if (::poll(&p, 1, 0) > 0)
        wl_display_read_events(_display);
    else
        wl_display_cancel_read(_display);
    // Reading only queues events; on_keymap runs here.
    wl_display_dispatch_pending(_display);
}

bool CompositorLayout::has(std::uint32_t keysym) {
    pump();
    return _keysyms.count(keysym) != 0;
}

}  // namespace morvane::wayland
