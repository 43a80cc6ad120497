// Keys on KDE Plasma: kwin's fake input (org_kde_kwin_fake_input). It takes
// evdev codes and reads them through the compositor's own layout, so a name
// is placed through its keysym in that layout, which the seat's keyboard
// hands us (and hands again when the user switches layouts).

#include "engine/key_names.hpp"
#include "engine/wayland/held_keys.hpp"
#include "engine/wayland/seat_keymap.hpp"
#include "engine/wayland/wayland_client.hpp"
#include "engine/wayland/ways_in.hpp"

#include "fake-input-client-protocol.h"

#include <xkbcommon/xkbcommon.h>

#include <filesystem>
#include <system_error>

namespace morvane::wayland {
namespace {

class KdeFakeInput final : public HeldKeys {
public:
    KdeFakeInput(std::unique_ptr<Connection> conn, org_kde_kwin_fake_input* fake,
                 std::shared_ptr<KeyboardBackend> key_state)
        : HeldKeys(std::move(key_state)), _conn(std::move(conn)), _fake(fake) {
        org_kde_kwin_fake_input_authenticate(_fake, "Morvane", "Presses the keys of your profiles at intervals");
        _keymap = std::make_unique<SeatKeymap>(*_conn);
    }
    // The facility keeps its backend for the whole process; tests open and
    // close them.
    ~KdeFakeInput() override {
        release_all();
        _keymap.reset();
        org_kde_kwin_fake_input_destroy(_fake);
        (void)wl_display_flush(_conn->display());
    }
    KdeFakeInput(const KdeFakeInput&) = delete;
    KdeFakeInput& operator=(const KdeFakeInput&) = delete;

    std::string notice() const override {
        return "Keys go to Wayland windows through KDE's fake input (org_kde_kwin_fake_input), "
               "in the desktop's keyboard layout.";
    }
    bool key_state_global() const override { return false; }
    std::string way_in() const override { return "kde-fake-input"; }

private:
    std::uint32_t code_of(const std::string& key, const std::set<std::uint32_t>&) override {
        _keymap->take_new();  // a new layout, if the user switched
        // The stop key may be looked up 20 times a second; the last answer
        // holds until the keymap changes.
        if (_cache_generation != _keymap->generation()) _cache_name.clear();
        if (!_cache_name.empty() && key == _cache_name) return _cache_code;
        std::uint32_t code = 0;
        if (const KeyInfo* info = find_key(key)) {
            code = _keymap->code_for(info->x11_keysym);
            if (code == 0 && info->x11_keysym_alt) code = _keymap->code_for(info->x11_keysym_alt);
        } else if (const auto cp = single_character(key)) {
            code = _keymap->code_for(xkb_utf32_to_keysym(*cp));
        } else {
            throw unknown_key_error(key);
        }
        if (code == 0) {
            if (!_keymap->ready())
                throw KeyboardError("Key '" + key + "' cannot be placed: the compositor has not told its keyboard layout");
            throw unmapped_key_error(key);
        }
        _cache_name = key;
        _cache_code = code;
        _cache_generation = _keymap->generation();
        return code;
    }

    void send(std::uint32_t code, bool down) override {
        org_kde_kwin_fake_input_keyboard_key(_fake, code,
                                             down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        _conn->flush();
    }

    void after_release_all() override { _conn->roundtrip(); }
    bool way_in_lost() const override { return _conn->lost(); }
    void check_way_in() override { _conn->dispatch_pending(); }

    std::unique_ptr<Connection> _conn;
    org_kde_kwin_fake_input* _fake;
    std::unique_ptr<SeatKeymap> _keymap;
    std::string _cache_name;
    std::uint32_t _cache_code = 0;
    unsigned _cache_generation = 0;
};

// kwin hides its fake input from a program no desktop file names, and
// Plasma's shell interface is there for everyone: together they tell a kwin
// that keeps fake input from us.
std::string refusal() {
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (exe.empty()) exe = "this program";
    return "kwin gives it (org_kde_kwin_fake_input) only to a program that a desktop file names, and none "
           "names " +
           exe +
           ": the Debian package installs /usr/share/applications/org.morvane.Morvane.desktop, and scripts/run installs one "
           "for a build in ~/.local/share/applications (Exec=" +
           exe + ", X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input)";
}

}  // namespace

std::shared_ptr<KeyboardBackend> open_kde_fake_input(std::shared_ptr<KeyboardBackend> key_state) {
    auto conn = std::make_unique<Connection>();
    const Connection::Global* g = conn->find(org_kde_kwin_fake_input_interface.name);
    if (g == nullptr && conn->find("org_kde_plasma_shell") != nullptr) throw WayInRefused(refusal());
    // Key events came with version 4 (Plasma 5.18); older ones move only
    // the pointer.
    if (g == nullptr || g->version < 4) return nullptr;
    if (conn->find(wl_seat_interface.name) == nullptr) throw KeyboardError("Wayland: kwin offers fake input but no seat");
    auto* fake = static_cast<org_kde_kwin_fake_input*>(
        conn->bind(org_kde_kwin_fake_input_interface.name, &org_kde_kwin_fake_input_interface, 4));
    try {
        return std::make_shared<KdeFakeInput>(std::move(conn), fake, std::move(key_state));
    } catch (const KeyboardError& e) {
        throw KeyboardError(std::string("KDE's fake input cannot be used: ") + e.what());
    }
}

}  // namespace morvane::wayland
