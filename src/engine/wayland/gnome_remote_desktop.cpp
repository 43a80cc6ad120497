// Keys on GNOME under Wayland through a remote-desktop session on the
// session bus (sd-bus): Mutter's own org.gnome.Mutter.RemoteDesktop when its
// name is on the bus (an unsandboxed program on GNOME reaches it, and it asks
// nothing), else the RemoteDesktop portal, whose approval the desktop asks
// once and then remembers through the restore token we keep. A session lives
// as long as the connection that made it, so one connection serves the
// backend's whole life. When the session ends (the user stops it from the top
// bar's indicator, GNOME closes it), the compositor or the portal leaves the
// bus, or the bus connection breaks, the way in is lost for good: every call
// from then on throws WayInLost at once and the keyboard reaches nothing.

#include "engine/wayland/gnome_remote_desktop.hpp"

#include "base/error_message.hpp"
#include "engine/key_names.hpp"
#include "engine/wayland/held_keys.hpp"
#include "engine/wayland/portal_dbus.hpp"
#include "engine/wayland/seat_keymap.hpp"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace morvane::wayland {
namespace {

using namespace portal;

constexpr const char* kMutterName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kMutterPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kMutterSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kPortalRemote = "org.freedesktop.portal.RemoteDesktop";

constexpr std::uint32_t kDeviceKeyboard = 1;
// The permission outlives the program until the user revokes it.
constexpr std::uint32_t kPersistUntilRevoked = 2;
// Sent once after Start: the compositor loses the first key of a new
// session, and a lone shift does nothing in the focused application.
constexpr std::uint32_t kWarmUpKeysym = 0xffe1;  // Shift_L
// A compositor that has not answered a key event by then is taken as gone,
// so that no call waits on it for D-Bus's own 25 s.
constexpr std::uint64_t kCallTimeoutUsec = 10'000'000;

std::uint32_t character_keysym(char32_t cp) { return cp < 0x100 ? std::uint32_t(cp) : 0x01000000u | cp; }
std::string read_token(const std::string& path) {
    if (path.empty()) return {};
    std::ifstream in(path);
    std::string token;
    std::getline(in, token);
    // Only what a portal hands out; anything else (a damaged file) is
    // dropped, and the desktop then asks once more.
    for (const char c : token)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) return {};
    return token;
}

bool make_dirs(const std::string& dir) {
    if (dir.empty()) return false;
    std::string part;
    std::stringstream ss(dir);
    std::string piece;
    if (dir[0] == '/') part = "/";
    while (std::getline(ss, piece, '/')) {
        if (piece.empty()) continue;
        part += piece;
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        part += '/';
    }
    return true;
}

// Written whole or not at all (a temporary file renamed over the old one),
// readable by the user alone: the token stands for the user's permission.
// A token that cannot be kept only costs one more question next time.
void write_token(const std::string& path, const std::string& token) {
    if (path.empty() || token.empty()) return;
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && !make_dirs(path.substr(0, slash))) return;
    const std::string tmp = path + ".new";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = token + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

class RemoteDesktopKeyboard final : public HeldKeys {
public:
    enum class Route { mutter, portal };

    RemoteDesktopKeyboard(sd_bus* bus, std::shared_ptr<KeyboardBackend> key_state)
        : HeldKeys(std::move(key_state)), _bus(bus) {}

    ~RemoteDesktopKeyboard() override {
        release_all();
        std::lock_guard lock(_m);
        if (!_session.empty() && !_lost) {
            Message call;
            const bool mutter = _route == Route::mutter;
            if (sd_bus_message_new_method_call(_bus, &call.m, mutter ? kMutterName : kPortalName, _session.c_str(),
                                               mutter ? kMutterSession : kPortalSession,
                                               mutter ? "Stop" : "Close") >= 0) {
                BusError err;
                sd_bus_call(_bus, call.m, kCallTimeoutUsec, &err.e, nullptr);
            }
        }
        _closed_match.reset();
        _owner_match.reset();
        sd_bus_flush_close_unref(_bus);
    }

    void start_mutter() {
        std::lock_guard lock(_m);
        _route = Route::mutter;
        BusError err;
        Message reply;
        int r = sd_bus_call_method(_bus, kMutterName, kMutterPath, kMutterName, "CreateSession", &err.e, &reply.m, "");
        const char* path = nullptr;
        if (r >= 0) r = sd_bus_message_read(reply.m, "o", &path);
        if (r < 0)
            throw KeyboardError("GNOME's remote desktop (" + std::string(kMutterName) +
                                ") refused a keyboard session: " + error_text(err.e, r));
        _session = path;
        watch(kMutterSession, kMutterName);
        BusError start_err;
        r = sd_bus_call_method(_bus, kMutterName, _session.c_str(), kMutterSession, "Start", &start_err.e, nullptr, "");
        if (r < 0)
            throw KeyboardError("GNOME's remote desktop did not start the keyboard session: " +
                                error_text(start_err.e, r));
        warm_up();
    }

    void start_portal(const std::string& token_file, std::chrono::milliseconds timeout) {
        std::lock_guard lock(_m);
        _route = Route::portal;
        _sender = unique_element(_bus);

        // CreateSession
        {
            const std::string session_token = next_token();
            Message call;
            const std::string handle = new_request(call, "CreateSession");
            int r = sd_bus_message_append(call.m, "a{sv}", 2, "handle_token", "s", _last_token.c_str(),
                                          "session_handle_token", "s", session_token.c_str());
            const PortalAnswer a = request(call, handle, r, timeout, "create a session");
            const auto it = a.strings.find("session_handle");
            _session = it != a.strings.end() ? it->second
                                             : std::string(kPortalPath) + "/session/" + _sender + "/" + session_token;
            watch(kPortalSession, kPortalName);
        }
        // SelectDevices: the keyboard only, remembered until revoked.
        {
            const std::string restore = read_token(token_file);
            Message call;
            const std::string handle = new_request(call, "SelectDevices");
            int r = sd_bus_message_append(call.m, "o", _session.c_str());
            if (r >= 0) {
                if (restore.empty())
                    r = sd_bus_message_append(call.m, "a{sv}", 3, "handle_token", "s", _last_token.c_str(), "types",
                                              "u", kDeviceKeyboard, "persist_mode", "u", kPersistUntilRevoked);
                else
                    r = sd_bus_message_append(call.m, "a{sv}", 4, "handle_token", "s", _last_token.c_str(), "types",
                                              "u", kDeviceKeyboard, "persist_mode", "u", kPersistUntilRevoked,
                                              "restore_token", "s", restore.c_str());
            }
            request(call, handle, r, timeout, "choose the keyboard");
        }
        // Start: where the desktop asks the user, unless the token stood.
        {
            Message call;
            const std::string handle = new_request(call, "Start");
            int r = sd_bus_message_append(call.m, "os", _session.c_str(), "");
            if (r >= 0) r = sd_bus_message_append(call.m, "a{sv}", 1, "handle_token", "s", _last_token.c_str());
            const PortalAnswer a = request(call, handle, r, timeout, "start the keyboard session");
            const auto devices = a.numbers.find("devices");
            if (devices != a.numbers.end() && (devices->second & kDeviceKeyboard) == 0)
                throw KeyboardError(
                    "the desktop allowed remote control without the keyboard, so Morvane cannot press keys. "
                    "Start Morvane again and allow keyboard control when the desktop asks.");
            const auto token = a.strings.find("restore_token");
            if (token != a.strings.end()) write_token(token_file, token->second);
        }
        warm_up();
    }

    // After Start: the session's keyboard is the seat's then, even on a
    // compositor that had none before.
    void read_layout() {
        std::lock_guard lock(_m);
        _layout = SeatKeymap::open_own();
    }

    // A session that ends (the user stops the sharing) comes as news on the
    // bus, which only a call here reads: a run keeps asking about its stop
    // key every 50 ms, so that it ends without waiting for its next key.
    bool tells_of_loss() const override { return false; }

    bool is_key_down(const std::string& key) override {
        {
            std::unique_lock lock(_m, std::try_to_lock);
            if (lock.owns_lock()) take_news();
        }
        if (_lost) throw WayInLost(_lost_reason);
        // An unknown name fails even where the key state comes from elsewhere.
        resolve(key);
        return HeldKeys::is_key_down(key);
    }

    Reach reaches() const override {
        if (_lost) return Reach::none;
        // Reading what the bus has delivered meanwhile changes nothing a
        // caller sees but the loss itself; a call in progress will tell.
        auto& self = const_cast<RemoteDesktopKeyboard&>(*this);
        std::unique_lock lock(self._m, std::try_to_lock);
        if (lock.owns_lock()) self.take_news();
        return _lost ? Reach::none : Reach::all;
    }

    std::string notice() const override {
        if (_route == Route::mutter)
            return "Keys go to Wayland windows through GNOME's remote desktop (org.gnome.Mutter.RemoteDesktop); "
                   "GNOME shows its remote-control indicator while Morvane runs.";
        return "Keys go to Wayland windows through the desktop's remote-desktop portal "
               "(org.freedesktop.portal.RemoteDesktop), with the permission the desktop asked for once.";
    }

    // XWayland sees keys only while one of its windows has the focus (the
    // desktop's shortcut portal, where there is one, makes the stop key
    // global: portal_shortcuts.hpp).
    bool key_state_global() const override { return false; }
    std::string way_in() const override {
        return _route == Route::mutter ? "gnome-remote-desktop" : "remote-desktop-portal";
    }

private:
    // Our key name to the keysym the session is given. The compositor finds
    // its key (and the shift level) in the active layout.
    static std::uint32_t resolve(const std::string& key) {
        if (const KeyInfo* info = find_key(key)) return info->x11_keysym;
        if (const auto cp = single_character(key)) return character_keysym(*cp);
        throw unknown_key_error(key);
    }

    std::optional<std::uint32_t> held_code(const std::string& key) override { return resolve(key); }

    // The keysym to send for a name, checked against the compositor's
    // layout where we could read it.
    std::uint32_t code_of(const std::string& key, const std::set<std::uint32_t>&) override {
        take_news();
        if (_lost) throw WayInLost(_lost_reason);
        const std::uint32_t keysym = resolve(key);
        if (!_layout) return keysym;
        try {
            _layout->take_new();  // a new layout, if the user switched
        } catch (const KeyboardError&) {
            // The last layout read still stands; the session itself says
            // when the desktop is gone.
        }
        if (_layout->has(keysym)) return keysym;
        if (const KeyInfo* info = find_key(key); info && info->x11_keysym_alt && _layout->has(info->x11_keysym_alt))
            return info->x11_keysym_alt;
        throw unmapped_key_error(key);
    }

    void send(std::uint32_t keysym, bool down) override {
        if (_lost) throw WayInLost(_lost_reason);
        Message call;
        int r;
        if (_route == Route::mutter) {
            r = sd_bus_message_new_method_call(_bus, &call.m, kMutterName, _session.c_str(), kMutterSession,
                                               "NotifyKeyboardKeysym");
            if (r >= 0) r = sd_bus_message_append(call.m, "ub", keysym, down ? 1 : 0);
        } else {
            r = sd_bus_message_new_method_call(_bus, &call.m, kPortalName, kPortalPath, kPortalRemote,
                                               "NotifyKeyboardKeysym");
            if (r >= 0)
                r = sd_bus_message_append(call.m, "oa{sv}iu", _session.c_str(), 0, static_cast<std::int32_t>(keysym),
                                          down ? 1u : 0u);
        }
        if (r < 0) throw KeyboardError("out of memory while sending a key event to the desktop");
        BusError err;
        r = sd_bus_call(_bus, call.m, kCallTimeoutUsec, &err.e, nullptr);
        if (r >= 0) return;
        // A Closed signal that came before the error names the cause best.
        take_news();
        if (!_lost) lose(call_failure(err.e, r));
        throw WayInLost(_lost_reason);
    }

    // Why a key event the session had accepted until now failed: whatever
    // the error, a session that refuses key events is of no more use.
    std::string call_failure(const sd_bus_error& e, int r) const {
        if (!sd_bus_is_open(_bus) || r == -ECONNRESET || r == -ENOTCONN || r == -EPIPE || r == -ESHUTDOWN)
            return "the connection to the session bus was lost (" + error_text(e, r) + ")";
        if (r == -ETIMEDOUT)
            return who() + " did not answer a key event within " + std::to_string(kCallTimeoutUsec / 1'000'000) + " s";
        if (sd_bus_error_has_name(&e, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
            sd_bus_error_has_name(&e, SD_BUS_ERROR_NAME_HAS_NO_OWNER) || sd_bus_error_has_name(&e, SD_BUS_ERROR_NO_REPLY))
            return who() + " left the session bus (" + error_text(e, r) + ")";
        if (sd_bus_error_has_name(&e, SD_BUS_ERROR_UNKNOWN_OBJECT) ||
            sd_bus_error_has_name(&e, SD_BUS_ERROR_UNKNOWN_METHOD))
            return ended();
        return who() + " refused a key event (" + error_text(e, r) + "); its session has ended";
    }

    std::string who() const {
        return _route == Route::mutter ? "GNOME's remote desktop (org.gnome.Mutter.RemoteDesktop)"
                                       : "the desktop's remote-desktop portal (org.freedesktop.portal.Desktop)";
    }

    std::string ended() const {
        return _route == Route::mutter
                   ? "GNOME ended the remote-desktop session (stopped from the remote-control indicator in the top "
                     "bar, or closed by GNOME)"
                   : "the desktop ended the remote-desktop portal's session (stopped from its remote-control "
                     "indicator, or closed by the desktop)";
    }

    // Under _m. The first cause found stays the reason.
    void lose(std::string reason) {
        if (_lost) return;
        _lost_reason = std::move(reason);
        _lost.store(true, std::memory_order_release);
    }

    // Under _m: the signals the bus delivered meanwhile (the session's
    // Closed, the name's owner leaving), without waiting.
    void take_news() {
        if (_lost) return;
        int r;
        while ((r = sd_bus_process(_bus, nullptr)) > 0) {
        }
        if (r < 0 || !sd_bus_is_open(_bus))
            lose(std::string("the connection to the session bus was lost (") + errno_message(r < 0 ? -r : ECONNRESET) +
                 ")");
    }

    // Follows the session's end and its owner's leaving from now on.
    void watch(const char* session_iface, const char* owner) {
        _owner_name = owner;
        const int r1 = sd_bus_match_signal(_bus, &_closed_match.s, nullptr, _session.c_str(), session_iface, "Closed",
                                           on_closed, this);
        const std::string rule =
            "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
            "member='NameOwnerChanged',arg0='" + _owner_name + "'";
        const int r2 = sd_bus_add_match(_bus, &_owner_match.s, rule.c_str(), on_owner_changed, this);
        if (r1 < 0 || r2 < 0)
            throw KeyboardError(std::string("cannot follow the remote-desktop session on the session bus: ") +
                                errno_message(-(r1 < 0 ? r1 : r2)));
    }

    static int on_closed(sd_bus_message*, void* userdata, sd_bus_error*) {
        auto& self = *static_cast<RemoteDesktopKeyboard*>(userdata);
        self.lose(self.ended());
        return 0;
    }

    static int on_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto& self = *static_cast<RemoteDesktopKeyboard*>(userdata);
        const char* name = nullptr;
        const char* old_owner = nullptr;
        const char* new_owner = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
        if (self._owner_name == name && (!new_owner || !*new_owner))
            self.lose(self.who() + " left the session bus");
        return 0;
    }

    // The new session's keyboard reaches the applications a moment after
    // Start; a key sent before that is lost.
    void warm_up() {
        send(kWarmUpKeysym, true);
        send(kWarmUpKeysym, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    std::string next_token() { return "morvane" + std::to_string(++_tokens); }

    std::string new_request(Message& call, const char* method) {
        _last_token = next_token();
        return new_portal_call(_bus, call, kPortalRemote, method, _sender, _last_token);
    }

    PortalAnswer request(Message& call, const std::string& handle, int append_result,
                         std::chrono::milliseconds timeout, const char* what) {
        return portal_request(_bus, call, handle, append_result, timeout, what);
    }

    sd_bus* const _bus;
    Slot _closed_match;  // the session's Closed
    Slot _owner_match;   // NameOwnerChanged
    std::string _owner_name;
    std::atomic<bool> _lost{false};
    std::string _lost_reason;  // set once, before _lost
    Route _route = Route::mutter;
    std::string _session;  // Mutter's session object, or the portal's session handle
    std::string _sender;   // our unique name as a path element
    std::string _last_token;
    unsigned _tokens = 0;
    std::unique_ptr<SeatKeymap> _layout;  // null: not readable, every keysym is sent as it is
};

bool has_owner(sd_bus* bus, const char* name) {
    BusError err;
    Message reply;
    int yes = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           &err.e, &reply.m, "s", name) < 0 ||
        sd_bus_message_read(reply.m, "b", &yes) < 0)
        return false;
    return yes != 0;
}

// Whether the portal (started on demand by the bus) has a RemoteDesktop
// interface that offers a keyboard.
bool portal_offers_keyboard(sd_bus* bus) {
    BusError err;
    std::uint32_t types = 0;
    if (sd_bus_get_property_trivial(bus, kPortalName, kPortalPath, kPortalRemote, "AvailableDeviceTypes", &err.e, 'u',
                                    &types) < 0)
        return false;
    return (types & kDeviceKeyboard) != 0;
}

}  // namespace

std::string restore_token_path() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state == '/') return std::string(state) + "/morvane/portal-restore-token";
    const char* home = std::getenv("HOME");
    if (home && *home == '/') return std::string(home) + "/.local/state/morvane/portal-restore-token";
    return {};
}

std::shared_ptr<KeyboardBackend> open_gnome_remote_desktop(std::shared_ptr<KeyboardBackend> key_state,
                                                           const RemoteDesktopOptions& options) {
    using Route = RemoteDesktopOptions::Route;
    const auto open_bus = []() -> sd_bus* {
        sd_bus* bus = nullptr;
        return sd_bus_open_user(&bus) < 0 ? nullptr : bus;
    };
    // No session bus: no desktop offers anything here.
    sd_bus* bus = open_bus();
    if (bus == nullptr) return nullptr;
    std::shared_ptr<RemoteDesktopKeyboard> kb;
    std::optional<KeyboardError> mutter_failed;
    if (options.route != Route::portal && has_owner(bus, kMutterName)) {
        kb = std::make_shared<RemoteDesktopKeyboard>(bus, key_state);
        try {
            kb->start_mutter();
        } catch (const KeyboardError& e) {
            // Mutter's interface is private to GNOME and may change or be
            // closed to us; the portal in front of it is the public way.
            if (options.route == Route::mutter) throw;
            mutter_failed = e;
            kb.reset();  // closes that connection and its session
            if ((bus = open_bus()) == nullptr) throw;
        }
        if (kb) bus = nullptr;
    }
    if (!kb) {
        if (options.route == Route::mutter || !portal_offers_keyboard(bus)) {
            sd_bus_flush_close_unref(bus);
            if (mutter_failed) throw *mutter_failed;
            return nullptr;
        }
        kb = std::make_shared<RemoteDesktopKeyboard>(bus, std::move(key_state));
        kb->start_portal(options.token_file.empty() ? restore_token_path() : options.token_file,
                         options.portal_timeout);
    }
    kb->read_layout();
    return kb;
}

std::shared_ptr<KeyboardBackend> open_gnome_remote_desktop(std::shared_ptr<KeyboardBackend> key_state) {
    return open_gnome_remote_desktop(std::move(key_state), RemoteDesktopOptions{});
}

}  // namespace morvane::wayland
