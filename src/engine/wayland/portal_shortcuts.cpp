#include "engine/wayland/portal_shortcuts.hpp"

#include "engine/key_chord.hpp"
#include "engine/key_names.hpp"
#include "engine/wayland/portal_dbus.hpp"

#include <systemd/sd-bus.h>
#include <xkbcommon/xkbcommon.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morvane::wayland {

const char* const kDesktopAppId = MORVANE_APP_ID;

namespace {

using namespace portal;

// A connection and a thread of their own, so that a desktop that asks the
// user about the shortcut holds up no key event.
class ShortcutWatch {
public:
    // Null when the desktop has no GlobalShortcuts portal.
    static std::unique_ptr<ShortcutWatch> open(const PortalStopKeyOptions& options) {
        sd_bus* bus = nullptr;
        if (sd_bus_open_user(&bus) < 0) return nullptr;
        // Before any other call on this connection: the portal fixes a
        // connection's application at its first call.
        const std::string refused = options.app_id.empty() ? std::string() : portal_register(bus, options.app_id);
        if (!portal_has(bus, kPortalShortcuts)) {
            sd_bus_flush_close_unref(bus);
            return nullptr;
        }
        const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            sd_bus_flush_close_unref(bus);
            return nullptr;
        }
        std::string warning;
        if (!refused.empty())
            warning = "The desktop's shortcut portal did not accept Morvane's desktop entry (" + options.app_id +
                      ".desktop: " + refused +
                      "), so it may refuse the stop key as a global shortcut: install Morvane's package, or copy "
                      "packaging/morvane.desktop to ~/.local/share/applications/" + options.app_id + ".desktop.";
        return std::unique_ptr<ShortcutWatch>(new ShortcutWatch(bus, wake, options.timeout, std::move(warning)));
    }

    ~ShortcutWatch() {
        _quit = true;
        wake();
        _thread.join();
        ::close(_wake);
        sd_bus_flush_close_unref(_bus);
    }

    // Why the desktop may refuse the shortcut, when known at start.
    const std::string& warning() const { return _warning; }

    // The shortcut's state once the desktop has bound `trigger` (in the
    // portal's notation: "F12", "CTRL+SHIFT+a") to it; nothing before that,
    // or when it refused. Asks for it on first use.
    std::optional<bool> state(const std::string& trigger) {
        {
            std::lock_guard lock(_m);
            if (_bound == trigger && !_bound.empty()) return _down.load();
            if (_wanted == trigger) return std::nullopt;
            _wanted = trigger;
        }
        wake();
        return std::nullopt;
    }

private:
    ShortcutWatch(sd_bus* bus, int wake, std::chrono::milliseconds timeout, std::string warning)
        : _bus(bus), _wake(wake), _timeout(timeout), _warning(std::move(warning)), _thread([this] { loop(); }) {}

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(_wake, &one, sizeof one);
    }

    static int on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto& self = *static_cast<ShortcutWatch*>(userdata);
        const char* session = nullptr;
        const char* id = nullptr;
        if (sd_bus_message_read(m, "os", &session, &id) < 0) return 0;
        if (self._session != session || self._shortcut_id != id) return 0;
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
            std::string wanted;
            {
                std::lock_guard lock(_m);
                wanted = _wanted;
            }
            if (!wanted.empty() && wanted != _asked) {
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
    void bind(const std::string& trigger) {
        try {
            close_session();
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
            // Signals for it count from now on.
            _session = session;
            _shortcut_id = "stop-" + trigger;
            _down = false;
            PortalAnswer a;
            {
                const std::string token = "morvanekey" + std::to_string(++_tokens);
                const std::string description = "Stop Morvane's run (stop key " + trigger + ")";
                Message call;
                const std::string handle = new_portal_call(_bus, call, kPortalShortcuts, "BindShortcuts", _sender, token);
                int r = sd_bus_message_append(call.m, "o", session.c_str());
                if (r >= 0)
                    r = sd_bus_message_append(call.m, "a(sa{sv})", 1, _shortcut_id.c_str(), 2, "description", "s",
                                              description.c_str(), "preferred_trigger", "s", trigger.c_str());
                if (r >= 0) r = sd_bus_message_append(call.m, "s", "");
                if (r >= 0) r = sd_bus_message_append(call.m, "a{sv}", 1, "handle_token", "s", token.c_str());
                a = portal_answer(_bus, call, handle, r, _timeout, "bind the stop key", &_quit);
            }
            // GNOME 48.0's portal answers a shortcut the user allowed with
            // code 2 (its success path leaves the code unset), listing the
            // shortcut with its trigger; a refusal lists none.
            const auto listed = a.shortcuts.find(_shortcut_id);
            if (a.response != 0 && (listed == a.shortcuts.end() || listed->second.empty())) {
                close_session();
                return;
            }
            std::lock_guard lock(_m);
            _bound = trigger;
        } catch (const KeyboardError&) {
            // Refused or closing: the stop key is read as without the portal.
        }
    }

    void close_session() {
        if (_session.empty()) return;
        BusError err;
        sd_bus_call_method(_bus, kPortalName, _session.c_str(), kPortalSession, "Close", &err.e, nullptr, "");
        std::lock_guard lock(_m);
        _bound.clear();
        _session.clear();
    }

    sd_bus* const _bus;  // used by the thread alone
    const int _wake;
    const std::chrono::milliseconds _timeout;
    const std::string _warning;
    std::atomic<bool> _quit{false};
    std::atomic<bool> _down{false};
    std::mutex _m;
    std::string _wanted;  // under _m: the trigger asked about
    std::string _bound;   // under _m: the trigger the desktop has bound
    std::string _asked;   // the thread's: the trigger last bound or tried
    std::string _session;       // the thread's
    std::string _shortcut_id;   // the thread's: the shortcut of _session
    std::string _sender;
    unsigned _tokens = 0;
    std::thread _thread;  // last: starts once the rest is in place
};

// The keysym name a key name stands for ("F12", "a"), or empty for a name
// `inner` is to judge.
std::string keysym_name_of(const std::string& key) {
    std::uint32_t keysym = 0;
    if (const KeyInfo* info = find_key(key))
        keysym = info->x11_keysym;
    else if (const auto cp = single_character(key))
        keysym = *cp < 0x100 ? std::uint32_t(*cp) : 0x01000000u | *cp;
    char name[64] = {};
    if (keysym == 0 || xkb_keysym_get_name(keysym, name, sizeof name) <= 0) return {};
    return name;
}

// A combination in the portal's notation ("CTRL+SHIFT+a"), or empty when it
// has none: its last key a modifier, or a name `inner` is to judge. The
// portal knows no sides: "left ctrl" is CTRL, so the right one counts too.
std::string trigger_of(const std::vector<std::string>& keys) {
    if (keys.empty() || (keys.size() > 1 && is_modifier_name(keys.back()))) return {};
    std::string trigger;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
        if (!is_modifier_name(keys[i])) return {};
        const std::string_view side = find_key(keys[i])->name;
        const std::string_view m = side.substr(side.rfind(' ') + 1);  // "left ctrl" -> "ctrl"
        trigger += m == "ctrl" ? "CTRL+" : m == "shift" ? "SHIFT+" : m == "alt" ? "ALT+" : "LOGO+";
    }
    const std::string key = keysym_name_of(keys.back());
    return key.empty() ? std::string() : trigger + key;
}

class WithPortalStopKey final : public KeyboardBackend {
public:
    WithPortalStopKey(std::shared_ptr<KeyboardBackend> inner, std::unique_ptr<ShortcutWatch> watch)
        : _inner(std::move(inner)), _watch(std::move(watch)) {}

    void press_key(const std::string& key) override { _inner->press_key(key); }
    void release_key(const std::string& key) override { _inner->release_key(key); }
    bool is_key_down(const std::string& key) override { return is_chord_down({key}); }
    bool is_chord_down(const std::vector<std::string>& keys) override {
        if (const std::string trigger = trigger_of(keys); !trigger.empty())
            if (const auto down = _watch->state(trigger)) return *down;
        return _inner->is_chord_down(keys);
    }
    void check_key(const std::string& key) override { _inner->check_key(key); }
    void release_all() noexcept override { _inner->release_all(); }
    std::string notice() const override {
        std::string inner = _inner->notice();
        if (_watch->warning().empty()) return inner;
        return inner.empty() ? _watch->warning() : inner + " " + _watch->warning();
    }
    bool notice_warns() const override { return _inner->notice_warns(); }
    bool key_state_global() const override { return true; }
    std::string way_in() const override { return _inner->way_in(); }
    Reach reaches() const override { return _inner->reaches(); }

private:
    const std::shared_ptr<KeyboardBackend> _inner;
    const std::unique_ptr<ShortcutWatch> _watch;
};

}  // namespace

std::shared_ptr<KeyboardBackend> with_portal_stop_key(std::shared_ptr<KeyboardBackend> inner,
                                                      const PortalStopKeyOptions& options) {
    if (!inner) return inner;
    auto watch = ShortcutWatch::open(options);
    if (!watch) return inner;
    return std::make_shared<WithPortalStopKey>(std::move(inner), std::move(watch));
}

std::shared_ptr<KeyboardBackend> with_portal_stop_key(std::shared_ptr<KeyboardBackend> inner,
                                                      std::chrono::milliseconds timeout) {
    PortalStopKeyOptions options;
    options.timeout = timeout;
    return with_portal_stop_key(std::move(inner), options);
}

}  // namespace morvane::wayland
