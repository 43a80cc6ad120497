// Keys on wlroots compositors (sway, Hyprland, river, labwc): a virtual
// keyboard of our own (zwp_virtual_keyboard_v1) with our own keymap, so a
// name means the same key whatever layout the desktop has, and a character
// the keymap lacks gets a spare key of its own.

#include "base/error_message.hpp"
#include "engine/key_names.hpp"
#include "engine/wayland/held_keys.hpp"
#include "engine/wayland/own_keymap.hpp"
#include "engine/wayland/wayland_client.hpp"
#include "engine/wayland/ways_in.hpp"

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace morvane::wayland {
namespace {

using Clock = std::chrono::steady_clock;

// wlroots drops a key that arrives right after the keyboard was created
// (the seat takes the new device on its own time); the first key waits until
// the keyboard is this old.
constexpr auto kSettleTime = std::chrono::milliseconds(80);

// The keymap compiled here, so a mistake shows at once; uploaded in its
// expanded form, so the compositor needs no include files of its own.
struct CompiledKeymap {
    xkb_keymap* keymap = nullptr;
    std::string text;
};

CompiledKeymap compile_keymap(xkb_context* ctx, const std::string& source) {
    xkb_keymap* keymap =
        xkb_keymap_new_from_string(ctx, source.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (keymap == nullptr)
        throw KeyboardError("Wayland: our keymap does not compile; are the xkb data files (package xkb-data) installed?");
    char* expanded = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    CompiledKeymap out{keymap, expanded ? expanded : ""};
    std::free(expanded);
    return out;
}

class VirtualKeyboard final : public HeldKeys {
public:
    VirtualKeyboard(std::unique_ptr<Connection> conn, zwp_virtual_keyboard_manager_v1* manager, wl_seat* seat,
                    std::shared_ptr<KeyboardBackend> key_state)
        : HeldKeys(std::move(key_state)), _conn(std::move(conn)), _manager(manager), _seat(seat) {
        _xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        if (_xkb == nullptr) throw KeyboardError("Wayland: xkbcommon cannot start (out of memory?)");
        _keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(_manager, _seat);
        upload_keymap({});  // nothing held yet
        // An unauthorised client learns it here, as a protocol error.
        _conn->roundtrip();
        _ready_at = Clock::now() + kSettleTime;
    }
    // The facility keeps its backend for the whole process; tests open and
    // close them.
    ~VirtualKeyboard() override {
        release_all();
        if (_keyboard) zwp_virtual_keyboard_v1_destroy(_keyboard);
        zwp_virtual_keyboard_manager_v1_destroy(_manager);
        wl_seat_destroy(_seat);
        if (_state) xkb_state_unref(_state);
        if (_compiled) xkb_keymap_unref(_compiled);
        if (_xkb) xkb_context_unref(_xkb);
        (void)wl_display_flush(_conn->display());
    }
    VirtualKeyboard(const VirtualKeyboard&) = delete;
    VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

    std::string notice() const override {
        return "Keys go to Wayland windows through the compositor's virtual keyboard (zwp_virtual_keyboard_v1).";
    }
    bool key_state_global() const override { return false; }
    std::string way_in() const override { return "wlr-virtual-keyboard"; }

private:
    std::uint32_t code_of(const std::string& key, const std::set<std::uint32_t>& held) override {
        const auto placed = _keymap.place(key, [&held](std::uint32_t c) { return held.count(c) != 0; });
        if (placed.keymap_changed) upload_keymap(held);
        return placed.code;
    }

    // Every name of ours and every character has a key in our own keymap.
    void check_code(const std::string& key) override {
        if (!OwnKeymap::named_key_code(key) && !single_character(key)) throw unknown_key_error(key);
    }

    std::optional<std::uint32_t> held_code(const std::string& key) override {
        // Nothing tells us about other keyboards: only our own keys count.
        if (const auto code = OwnKeymap::named_key_code(key)) return code;
        if (!single_character(key)) throw unknown_key_error(key);
        return std::nullopt;
    }

    void after_release_all() override { _conn->roundtrip(); }
    bool way_in_lost() const override { return _conn->lost(); }
    void check_way_in() override { _conn->dispatch_pending(); }

    void upload_keymap(const std::set<std::uint32_t>& held) {
        const CompiledKeymap compiled = compile_keymap(_xkb, _keymap.text());
        // Our own copy of the keyboard's state, with the keys held now:
        // wlroots takes the modifiers from us, not from the keys.
        if (_state) xkb_state_unref(_state);
        if (_compiled) xkb_keymap_unref(_compiled);
        _compiled = compiled.keymap;
        _state = xkb_state_new(_compiled);
        if (_state == nullptr) throw KeyboardError("Wayland: xkbcommon cannot start (out of memory?)");
        for (const std::uint32_t code : held) xkb_state_update_key(_state, code + 8, XKB_KEY_DOWN);
        const std::string& text = compiled.text;
        const int fd = memfd_create("morvane-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0) throw KeyboardError(std::string("Wayland: cannot hand over the keymap: ") + errno_message(errno));
        // The compositor maps it; the terminating zero is part of the size.
        const std::size_t size = text.size() + 1;
        bool written = ::write(fd, text.c_str(), size) == ssize_t(size);
        if (written) fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
        if (written) zwp_virtual_keyboard_v1_keymap(_keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, std::uint32_t(size));
        ::close(fd);  // sent with the request, which holds its own copy
        if (!written) throw KeyboardError("Wayland: cannot write the keymap for the compositor");
        _sent_mods = {};
        send_modifiers();
        _conn->flush();
    }

    void send_modifiers() {
        const Mods mods{xkb_state_serialize_mods(_state, XKB_STATE_MODS_DEPRESSED),
                        xkb_state_serialize_mods(_state, XKB_STATE_MODS_LATCHED),
                        xkb_state_serialize_mods(_state, XKB_STATE_MODS_LOCKED),
                        xkb_state_serialize_layout(_state, XKB_STATE_LAYOUT_EFFECTIVE)};
        if (mods == _sent_mods) return;
        zwp_virtual_keyboard_v1_modifiers(_keyboard, mods.depressed, mods.latched, mods.locked, mods.group);
        _sent_mods = mods;
    }

    void key(std::uint32_t code, bool down) {
        zwp_virtual_keyboard_v1_key(_keyboard, now_ms(), code,
                                    down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        xkb_state_update_key(_state, code + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
        send_modifiers();
    }

    void send(std::uint32_t code, bool down) override {
        const auto wait = _ready_at - Clock::now();
        if (wait > Clock::duration::zero()) std::this_thread::sleep_for(wait);
        _conn->dispatch_pending();
        key(code, down);
        _conn->flush();
    }

    struct Mods {
        std::uint32_t depressed = 0, latched = 0, locked = 0, group = 0;
        bool operator==(const Mods&) const = default;
    };

    std::unique_ptr<Connection> _conn;
    zwp_virtual_keyboard_manager_v1* _manager;
    wl_seat* _seat;
    zwp_virtual_keyboard_v1* _keyboard = nullptr;
    OwnKeymap _keymap;
    xkb_context* _xkb = nullptr;
    xkb_keymap* _compiled = nullptr;
    xkb_state* _state = nullptr;
    Mods _sent_mods;
    Clock::time_point _ready_at;
};

}  // namespace

std::shared_ptr<KeyboardBackend> open_virtual_keyboard(std::shared_ptr<KeyboardBackend> key_state) {
    auto conn = std::make_unique<Connection>();
    auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        conn->bind(zwp_virtual_keyboard_manager_v1_interface.name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    if (manager == nullptr) return nullptr;
    auto* seat = static_cast<wl_seat*>(conn->bind(wl_seat_interface.name, &wl_seat_interface, 1));
    if (seat == nullptr) throw KeyboardError("Wayland: the compositor offers a virtual keyboard but no seat to put it on");
    try {
        return std::make_shared<VirtualKeyboard>(std::move(conn), manager, seat, std::move(key_state));
    } catch (const KeyboardError& e) {
        throw KeyboardError(std::string("the compositor's virtual keyboard cannot be used: ") + e.what());
    }
}

}  // namespace morvane::wayland
