// Keys on GNOME under Wayland through a remote-desktop session on the
// session bus (sd-bus): Mutter's own org.gnome.Mutter.RemoteDesktop when its
// name is on the bus (an unsandboxed program on GNOME reaches it, and it asks
// nothing), else the RemoteDesktop portal, whose approval the desktop asks
// once and then remembers through the restore token we keep. A session lives
// as long as the connection that made it, so one connection serves the
// backend's whole life.

#include "engine/wayland/gnome_remote_desktop.hpp"

#include "engine/key_names.hpp"
#include "engine/wayland/gnome_layout.hpp"

#include <systemd/sd-bus.h>
#include <xkbcommon/xkbcommon.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace morvane::wayland {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kMutterName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kMutterPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kMutterSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalRemote = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kPortalRequest = "org.freedesktop.portal.Request";
constexpr const char* kPortalSession = "org.freedesktop.portal.Session";
constexpr const char* kPortalShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kShortcutId = "stop";

constexpr std::uint32_t kDeviceKeyboard = 1;
// The permission outlives the program until the user revokes it.
constexpr std::uint32_t kPersistUntilRevoked = 2;
// Sent once after Start: the compositor loses the first key of a new
// session, and a lone shift does nothing in the focused application.
constexpr std::uint32_t kWarmUpKeysym = 0xffe1;  // Shift_L

std::uint32_t character_keysym(char32_t cp) { return cp < 0x100 ? std::uint32_t(cp) : 0x01000000u | cp; }

std::string error_text(const sd_bus_error& e, int r) {
    if (e.message && *e.message) return e.message;
    if (e.name && *e.name) return e.name;
    return std::strerror(r < 0 ? -r : r);
}

// One sd-bus call's error, freed on every way out.
struct BusError {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&e); }
};

struct Message {
    sd_bus_message* m = nullptr;
    ~Message() { sd_bus_message_unref(m); }
};

struct Slot {
    sd_bus_slot* s = nullptr;
    ~Slot() { sd_bus_slot_unref(s); }
};

// What a portal Request answered in its Response signal: the response code
// and the string and number members of its results.
struct PortalAnswer {
    bool done = false;
    std::uint32_t response = 2;
    std::map<std::string, std::string> strings;
    std::map<std::string, std::uint32_t> numbers;
    std::string parse_error;
};

int read_answer(sd_bus_message* m, PortalAnswer& a) {
    int r = sd_bus_message_read(m, "u", &a.response);
    if (r < 0) return r;
    if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        const char* contents = nullptr;
        char type = 0;
        if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
        if (contents && (std::strcmp(contents, "s") == 0 || std::strcmp(contents, "o") == 0)) {
            const char* value = nullptr;
            if ((r = sd_bus_message_read(m, "v", contents, &value)) < 0) return r;
            a.strings[key] = value ? value : "";
        } else if (contents && std::strcmp(contents, "u") == 0) {
            std::uint32_t value = 0;
            if ((r = sd_bus_message_read(m, "v", "u", &value)) < 0) return r;
            a.numbers[key] = value;
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

int on_response(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& a = *static_cast<PortalAnswer*>(userdata);
    if (a.done) return 0;
    const int r = read_answer(m, a);
    if (r < 0) a.parse_error = std::strerror(-r);
    a.done = true;
    return 0;
}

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

// A name that a request or session token may carry in an object path.
std::string path_element(std::string s) {
    if (!s.empty() && s[0] == ':') s.erase(0, 1);
    for (char& c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
    return s;
}

// A method call to the portal with a fresh handle_token (returned in
// `token`); gives the path its Request object gets.
std::string new_portal_call(sd_bus* bus, Message& call, const char* iface, const char* method,
                            const std::string& sender, const std::string& token) {
    if (sd_bus_message_new_method_call(bus, &call.m, kPortalName, kPortalPath, iface, method) < 0)
        throw KeyboardError("out of memory while talking to the desktop's portal");
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// Sends the call and waits for its Request's Response. The match goes in
// before the call, so that an answer given at once is not missed. `quit`,
// when given, ends the wait early (with an error).
PortalAnswer portal_request(sd_bus* bus, Message& call, const std::string& handle, int append_result,
                            std::chrono::milliseconds timeout, const std::string& what,
                            const std::atomic<bool>* quit = nullptr) {
    if (append_result < 0) throw KeyboardError("out of memory while talking to the desktop's portal");
    PortalAnswer answer;
    Slot match;
    int r = sd_bus_match_signal(bus, &match.s, nullptr, handle.c_str(), kPortalRequest, "Response", on_response,
                                &answer);
    if (r < 0) throw KeyboardError(std::string("cannot follow the desktop portal's answer: ") + std::strerror(-r));
    BusError err;
    Message reply;
    r = sd_bus_call(bus, call.m, 0, &err.e, &reply.m);
    if (r < 0) throw KeyboardError("the desktop's portal failed to " + what + ": " + error_text(err.e, r));
    // Portals older than the handle_token convention answer on a path of
    // their own choosing.
    const char* given = nullptr;
    Slot other;
    if (sd_bus_message_read(reply.m, "o", &given) >= 0 && given && handle != given && !answer.done)
        sd_bus_match_signal(bus, &other.s, nullptr, given, kPortalRequest, "Response", on_response, &answer);

    const auto deadline = Clock::now() + timeout;
    while (!answer.done) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0)
            throw KeyboardError(std::string("lost the session bus while waiting for the desktop's portal: ") +
                                std::strerror(-r));
        if (r > 0) continue;
        if (quit && quit->load()) throw KeyboardError("closing");
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            throw KeyboardError("the desktop's portal did not answer within " +
                                std::to_string(timeout.count() / 1000) + " s when asked to " + what +
                                ". Start Morvane again and answer the desktop's question.");
        sd_bus_wait(bus, quit ? std::min<std::uint64_t>(100'000, std::uint64_t(left.count()))
                              : std::uint64_t(left.count()));
    }
    if (!answer.parse_error.empty())
        throw KeyboardError("the desktop's portal sent an answer Morvane cannot read: " + answer.parse_error);
    if (answer.response == 1)
        throw KeyboardError(
            "keyboard control was not allowed: the desktop's request to let Morvane control the keyboard was "
            "cancelled or denied. Start Morvane again and allow remote control (keyboard) when the desktop asks.");
    if (answer.response != 0)
        throw KeyboardError("the desktop's portal failed to " + what + " (response " +
                            std::to_string(answer.response) + ").");
    return answer;
}

std::string unique_element(sd_bus* bus) {
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus, &unique) < 0 || unique == nullptr)
        throw KeyboardError("the session bus gave no name to our connection, so the desktop's portal cannot answer it");
    return path_element(unique);
}

bool portal_has(sd_bus* bus, const char* iface) {
    BusError err;
    std::uint32_t version = 0;
    return sd_bus_get_property_trivial(bus, kPortalName, kPortalPath, iface, "version", &err.e, 'u', &version) >= 0 &&
           version > 0;
}

// The stop key as a global shortcut of the desktop's GlobalShortcuts portal,
// where it has one: the desktop tells us when the shortcut goes down and up,
// whatever window has the focus, which no Wayland client can otherwise
// learn. A connection and a thread of its own, so that a desktop that asks
// the user about the shortcut holds up no key event.
class ShortcutWatch {
public:
    // Null when the desktop has no GlobalShortcuts portal.
    static std::unique_ptr<ShortcutWatch> open(std::chrono::milliseconds timeout) {
        sd_bus* bus = nullptr;
        if (sd_bus_open_user(&bus) < 0) return nullptr;
        if (!portal_has(bus, kPortalShortcuts)) {
            sd_bus_flush_close_unref(bus);
            return nullptr;
        }
        const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            sd_bus_flush_close_unref(bus);
            return nullptr;
        }
        return std::unique_ptr<ShortcutWatch>(new ShortcutWatch(bus, wake, timeout));
    }

    ~ShortcutWatch() {
        _quit = true;
        wake();
        _thread.join();
        ::close(_wake);
        sd_bus_flush_close_unref(_bus);
    }

    // The shortcut's state once the desktop has bound `keysym` to it;
    // nothing before that, or when it refused. Asks for it on first use.
    std::optional<bool> state(std::uint32_t keysym) {
        {
            std::lock_guard lock(_m);
            if (_bound == keysym && _bound != 0) return _down.load();
            if (_wanted == keysym) return std::nullopt;
            _wanted = keysym;
        }
        wake();
        return std::nullopt;
    }

private:
    ShortcutWatch(sd_bus* bus, int wake, std::chrono::milliseconds timeout)
        : _bus(bus), _wake(wake), _timeout(timeout), _thread([this] { loop(); }) {}

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(_wake, &one, sizeof one);
    }

    static int on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto& self = *static_cast<ShortcutWatch*>(userdata);
        const char* session = nullptr;
        const char* id = nullptr;
        if (sd_bus_message_read(m, "os", &session, &id) < 0) return 0;
        if (self._session != session || std::strcmp(id, kShortcutId) != 0) return 0;
        self._down = std::strcmp(sd_bus_message_get_member(m), "Activated") == 0;
        return 0;
    }

    void loop() {
        try {
            _sender = unique_element(_bus);
            sd_bus_match_signal(_bus, nullptr, nullptr, kPortalPath, kPortalShortcuts, "Activated", on_signal, this);
            sd_bus_match_signal(_bus, nullptr, nullptr, kPortalPath, kPortalShortcuts, "Deactivated", on_signal, this);
        } catch (const KeyboardError&) {
            return;
        }
        pollfd fds[2] = {{sd_bus_get_fd(_bus), POLLIN, 0}, {_wake, POLLIN, 0}};
        while (!_quit) {
            int r;
            while ((r = sd_bus_process(_bus, nullptr)) > 0) {
            }
            if (r < 0) return;
            std::uint32_t wanted;
            {
                std::lock_guard lock(_m);
                wanted = _wanted;
            }
            if (wanted != 0 && wanted != _asked) {
                _asked = wanted;
                bind(wanted);
                continue;
            }
            fds[0].events = static_cast<short>(sd_bus_get_events(_bus));
            fds[0].revents = fds[1].revents = 0;
            if (::poll(fds, 2, 1000) < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) {
                std::uint64_t n;
                [[maybe_unused]] const auto got = ::read(_wake, &n, sizeof n);
            }
        }
    }

    // A session with the one shortcut; a stop key changed later gets a new
    // session in place of the old one.
    void bind(std::uint32_t keysym) {
        char name[64] = {};
        if (xkb_keysym_get_name(keysym, name, sizeof name) <= 0) return;
        try {
            if (!_session.empty()) {
                BusError err;
                sd_bus_call_method(_bus, kPortalName, _session.c_str(), kPortalSession, "Close", &err.e, nullptr, "");
                std::lock_guard lock(_m);
                _bound = 0;
                _session.clear();
            }
            std::string session;
            {
                const std::string token = "morvanekey" + std::to_string(++_tokens);
                Message call;
                const std::string handle =
                    new_portal_call(_bus, call, kPortalShortcuts, "CreateSession", _sender, token);
                const std::string session_token = token + "s";
                const int r = sd_bus_message_append(call.m, "a{sv}", 2, "handle_token", "s", token.c_str(),
                                                    "session_handle_token", "s", session_token.c_str());
                const PortalAnswer a =
                    portal_request(_bus, call, handle, r, _timeout, "create a shortcut session", &_quit);
                const auto it = a.strings.find("session_handle");
                session = it != a.strings.end() ? it->second
                                                : std::string(kPortalPath) + "/session/" + _sender + "/" + session_token;
            }
            _session = session;  // signals for it count from now on
            _down = false;
            {
                const std::string token = "morvanekey" + std::to_string(++_tokens);
                Message call;
                const std::string handle = new_portal_call(_bus, call, kPortalShortcuts, "BindShortcuts", _sender, token);
                int r = sd_bus_message_append(call.m, "o", session.c_str());
                if (r >= 0)
                    r = sd_bus_message_append(call.m, "a(sa{sv})", 1, kShortcutId, 2, "description", "s",
                                              "Stop Morvane's run", "preferred_trigger", "s", name);
                if (r >= 0) r = sd_bus_message_append(call.m, "s", "");
                if (r >= 0) r = sd_bus_message_append(call.m, "a{sv}", 1, "handle_token", "s", token.c_str());
                portal_request(_bus, call, handle, r, _timeout, "bind the stop key", &_quit);
            }
            std::lock_guard lock(_m);
            _bound = keysym;
        } catch (const KeyboardError&) {
            // Refused or closing: the stop key is read as without the portal.
        }
    }

    sd_bus* const _bus;  // used by the thread alone
    const int _wake;
    const std::chrono::milliseconds _timeout;
    std::atomic<bool> _quit{false};
    std::atomic<bool> _down{false};
    std::mutex _m;
    std::uint32_t _wanted = 0;  // under _m: the keysym asked about
    std::uint32_t _bound = 0;   // under _m: the keysym the desktop has bound
    std::uint32_t _asked = 0;   // the thread's: the keysym last bound or tried
    std::string _session;       // the thread's
    std::string _sender;
    unsigned _tokens = 0;
    std::thread _thread;  // last: starts once the rest is in place
};

class RemoteDesktopKeyboard final : public KeyboardBackend {
public:
    enum class Route { mutter, portal };

    RemoteDesktopKeyboard(sd_bus* bus, std::shared_ptr<KeyboardBackend> key_state)
        : _bus(bus), _key_state(std::move(key_state)) {}

    ~RemoteDesktopKeyboard() override {
        release_all();
        std::lock_guard lock(_m);
        if (!_session.empty()) {
            BusError err;
            if (_route == Route::mutter)
                sd_bus_call_method(_bus, kMutterName, _session.c_str(), kMutterSession, "Stop", &err.e, nullptr, "");
            else
                sd_bus_call_method(_bus, kPortalName, _session.c_str(), kPortalSession, "Close", &err.e, nullptr, "");
        }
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

    void press_key(const std::string& key) override {
        std::lock_guard lock(_m);
        const std::uint32_t keysym = resolve_in_layout(key);
        send(keysym, true);
        _pressed.insert(keysym);
    }

    void release_key(const std::string& key) override {
        std::lock_guard lock(_m);
        const std::uint32_t keysym = resolve_in_layout(key);
        send(keysym, false);
        _pressed.erase(keysym);
    }

    // After Start: the session's keyboard is the seat's then, even on a
    // compositor that had none before.
    void read_layout() {
        std::lock_guard lock(_m);
        _layout = CompositorLayout::open();
    }

    // Before the backend is handed out: is_key_down reads _shortcuts
    // without the lock.
    void watch_shortcuts(std::chrono::milliseconds timeout) { _shortcuts = ShortcutWatch::open(timeout); }

    bool is_key_down(const std::string& key) override {
        const std::uint32_t keysym = resolve(key);
        if (_shortcuts)
            if (const auto down = _shortcuts->state(keysym)) return *down;
        if (_key_state) return _key_state->is_key_down(key);
        // Without a source of the global state, the keys we hold are all we
        // know to be down.
        std::lock_guard lock(_m);
        return _pressed.count(keysym) != 0;
    }

    std::string notice() const override {
        if (_route == Route::mutter)
            return "Keys go to Wayland windows through GNOME's remote desktop (org.gnome.Mutter.RemoteDesktop); "
                   "GNOME shows its remote-control indicator while Morvane runs.";
        return "Keys go to Wayland windows through the desktop's remote-desktop portal "
               "(org.freedesktop.portal.RemoteDesktop), with the permission the desktop asked for once.";
    }

    // Global only through the desktop's shortcut portal; XWayland sees keys
    // only while one of its windows has the focus.
    bool key_state_global() const override { return _shortcuts != nullptr; }

    void release_all() noexcept override {
        std::lock_guard lock(_m);
        for (const std::uint32_t keysym : _pressed) {
            try {
                send(keysym, false);
            } catch (const KeyboardError&) {
                // A closed session has already let go of its keys.
            }
        }
        _pressed.clear();
    }

private:
    // Our key name to the keysym the session is given. The compositor finds
    // its key (and the shift level) in the active layout.
    static std::uint32_t resolve(const std::string& key) {
        if (const KeyInfo* info = find_key(key)) return info->x11_keysym;
        if (const auto cp = single_character(key)) return character_keysym(*cp);
        throw unknown_key_error(key);
    }

    // The keysym to send for a name, checked against the compositor's
    // layout where we could read it. Caller holds _m.
    std::uint32_t resolve_in_layout(const std::string& key) {
        const std::uint32_t keysym = resolve(key);
        if (!_layout || _layout->has(keysym)) return keysym;
        if (const KeyInfo* info = find_key(key); info && info->x11_keysym_alt && _layout->has(info->x11_keysym_alt))
            return info->x11_keysym_alt;
        throw unmapped_key_error(key);
    }

    // Caller holds _m.
    void send(std::uint32_t keysym, bool down) {
        BusError err;
        int r;
        if (_route == Route::mutter)
            r = sd_bus_call_method(_bus, kMutterName, _session.c_str(), kMutterSession, "NotifyKeyboardKeysym", &err.e,
                                   nullptr, "ub", keysym, down ? 1 : 0);
        else
            r = sd_bus_call_method(_bus, kPortalName, kPortalPath, kPortalRemote, "NotifyKeyboardKeysym", &err.e,
                                   nullptr, "oa{sv}iu", _session.c_str(), 0, static_cast<std::int32_t>(keysym),
                                   down ? 1u : 0u);
        if (r < 0)
            throw KeyboardError("the desktop's remote-desktop session refused a key event (" + error_text(err.e, r) +
                                "); the session has probably ended. Restart Morvane to open a new one.");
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

    std::mutex _m;  // every use of _bus and _pressed
    sd_bus* const _bus;
    const std::shared_ptr<KeyboardBackend> _key_state;
    Route _route = Route::mutter;
    std::string _session;  // Mutter's session object, or the portal's session handle
    std::string _sender;   // our unique name as a path element
    std::string _last_token;
    unsigned _tokens = 0;
    std::set<std::uint32_t> _pressed;
    std::unique_ptr<CompositorLayout> _layout;  // null: not readable, every keysym is sent as it is
    std::unique_ptr<ShortcutWatch> _shortcuts;  // null: the desktop has no shortcut portal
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
    kb->watch_shortcuts(options.portal_timeout);
    return kb;
}

std::shared_ptr<KeyboardBackend> open_gnome_remote_desktop(std::shared_ptr<KeyboardBackend> key_state) {
    return open_gnome_remote_desktop(std::move(key_state), RemoteDesktopOptions{});
}

}  // namespace morvane::wayland
