// Keys on KDE Plasma: kwin's fake input (org_kde_kwin_fake_input). It takes
// evdev codes and reads them through the compositor's own layout, so a name
// is placed through its keysym in that layout, which the seat's keyboard
// hands us (and hands again when the user switches layouts).

#include "engine/key_names.hpp"
#include "engine/wayland/wayland_client.hpp"
#include "engine/wayland/ways_in.hpp"

#include "fake-input-client-protocol.h"

#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

namespace morvane::wayland {
namespace {

class KdeFakeInput final : public KeyboardBackend {
public:
    KdeFakeInput(std::unique_ptr<Connection> conn, org_kde_kwin_fake_input* fake, wl_seat* seat,
                 std::shared_ptr<KeyboardBackend> key_state)
        : _conn(std::move(conn)), _fake(fake), _seat(seat), _key_state(std::move(key_state)) {
        _xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        if (_xkb == nullptr) throw KeyboardError("Wayland: xkbcommon cannot start (out of memory?)");
        org_kde_kwin_fake_input_authenticate(_fake, "Morvane", "Presses the keys of your profiles at intervals");
        static const wl_seat_listener seat_listener = {&KdeFakeInput::on_capabilities, &KdeFakeInput::on_name};
        wl_seat_add_listener(_seat, &seat_listener, this);
        // The seat's capabilities, then the keyboard's keymap.
        _conn->roundtrip();
        _conn->roundtrip();
    }
    // The facility keeps its backend for the whole process; tests open and
    // close them.
    ~KdeFakeInput() override {
        release_all();
        if (_keyboard) wl_keyboard_destroy(_keyboard);
        wl_seat_destroy(_seat);
        org_kde_kwin_fake_input_destroy(_fake);
        if (_keymap) xkb_keymap_unref(_keymap);
        if (_xkb) xkb_context_unref(_xkb);
        (void)wl_display_flush(_conn->display());
    }
    KdeFakeInput(const KdeFakeInput&) = delete;
    KdeFakeInput& operator=(const KdeFakeInput&) = delete;

    void press_key(const std::string& key) override {
        std::lock_guard lock(_m);
        const std::uint32_t code = resolve(key);
        send(code, true);
        _pressed.insert(code);
    }

    void release_key(const std::string& key) override {
        std::lock_guard lock(_m);
        const std::uint32_t code = resolve(key);
        send(code, false);
        _pressed.erase(code);
    }

    bool is_key_down(const std::string& key) override {
        if (_key_state) return _key_state->is_key_down(key);
        std::lock_guard lock(_m);
        return _pressed.count(resolve(key)) != 0;
    }

    void release_all() noexcept override {
        std::lock_guard lock(_m);
        try {
            for (const std::uint32_t code : _pressed)
                org_kde_kwin_fake_input_keyboard_key(_fake, code, WL_KEYBOARD_KEY_STATE_RELEASED);
            _pressed.clear();
            _conn->roundtrip();
        } catch (const KeyboardError&) {
            // A lost connection holds no keys any more.
        }
    }

    std::string notice() const override {
        return "Keys go to Wayland windows through KDE's fake input (org_kde_kwin_fake_input), "
               "in the desktop's keyboard layout.";
    }
    bool key_state_global() const override { return false; }

private:
    static void on_capabilities(void* data, wl_seat* seat, std::uint32_t caps) {
        auto* self = static_cast<KdeFakeInput*>(data);
        if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && self->_keyboard == nullptr) {
            static const wl_keyboard_listener listener = {&KdeFakeInput::on_keymap, &ignore_enter, &ignore_leave,
                                                          &ignore_key, &ignore_modifiers, &ignore_repeat};
            self->_keyboard = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(self->_keyboard, &listener, self);
        }
    }
    static void on_name(void*, wl_seat*, const char*) {}

    static void on_keymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
        auto* self = static_cast<KdeFakeInput*>(data);
        if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
            void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (text != MAP_FAILED) {
                xkb_keymap* keymap = xkb_keymap_new_from_buffer(self->_xkb, static_cast<const char*>(text),
                                                                 strnlen(static_cast<const char*>(text), size),
                                                                 XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
                munmap(text, size);
                if (keymap) {
                    if (self->_keymap) xkb_keymap_unref(self->_keymap);
                    self->_keymap = keymap;
                    self->_cache_name.clear();
                }
            }
        }
        close(fd);
    }
    static void ignore_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
    static void ignore_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
    static void ignore_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
    static void ignore_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                 std::uint32_t) {}
    static void ignore_repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

    // The evdev code whose key gives `keysym` in the first layout: a key
    // that gives it unshifted first, else one that gives it on any level.
    std::uint32_t code_for(std::uint32_t keysym) const {
        if (_keymap == nullptr || keysym == XKB_KEY_NoSymbol) return 0;
        const xkb_keycode_t min = xkb_keymap_min_keycode(_keymap), max = xkb_keymap_max_keycode(_keymap);
        for (const bool wanted_first : {true, false}) {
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

    // Caller holds _m.
    std::uint32_t resolve(const std::string& key) {
        _conn->dispatch_pending();  // a new layout, if the user switched
        // The stop key is looked up 20 times a second; the last answer holds
        // until the keymap changes.
        if (!_cache_name.empty() && key == _cache_name) return _cache_code;
        std::uint32_t code = 0;
        if (const KeyInfo* info = find_key(key)) {
            code = code_for(info->x11_keysym);
            if (code == 0 && info->x11_keysym_alt) code = code_for(info->x11_keysym_alt);
        } else if (const auto cp = single_character(key)) {
            code = code_for(xkb_utf32_to_keysym(*cp));
        } else {
            throw unknown_key_error(key);
        }
        if (code == 0) {
            if (_keymap == nullptr)
                throw KeyboardError("Key '" + key + "' cannot be placed: the compositor has not told its keyboard layout");
            throw unmapped_key_error(key);
        }
        _cache_name = key;
        _cache_code = code;
        return code;
    }

    void send(std::uint32_t code, bool down) {
        org_kde_kwin_fake_input_keyboard_key(_fake, code,
                                             down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        _conn->flush();
    }

    std::mutex _m;  // every call on the connection is made under it
    std::unique_ptr<Connection> _conn;
    org_kde_kwin_fake_input* _fake;
    wl_seat* _seat;
    wl_keyboard* _keyboard = nullptr;
    std::shared_ptr<KeyboardBackend> _key_state;
    xkb_context* _xkb = nullptr;
    xkb_keymap* _keymap = nullptr;
    std::set<std::uint32_t> _pressed;
    std::string _cache_name;
    std::uint32_t _cache_code = 0;
};

}  // namespace

std::shared_ptr<KeyboardBackend> open_kde_fake_input(std::shared_ptr<KeyboardBackend> key_state) {
    auto conn = std::make_unique<Connection>();
    const Connection::Global* g = conn->find(org_kde_kwin_fake_input_interface.name);
    // Key events came with version 4 (Plasma 5.18); older ones move only
    // the pointer.
    if (g == nullptr || g->version < 4) return nullptr;
    auto* fake = static_cast<org_kde_kwin_fake_input*>(
        conn->bind(org_kde_kwin_fake_input_interface.name, &org_kde_kwin_fake_input_interface, 4));
    auto* seat = static_cast<wl_seat*>(conn->bind(wl_seat_interface.name, &wl_seat_interface, 1));
    if (seat == nullptr) throw KeyboardError("Wayland: kwin offers fake input but no seat");
    try {
        return std::make_shared<KdeFakeInput>(std::move(conn), fake, seat, std::move(key_state));
    } catch (const KeyboardError& e) {
        throw KeyboardError(std::string("KDE's fake input cannot be used: ") + e.what());
    }
}

}  // namespace morvane::wayland
