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

    // The stop key's state once the desktop has bound `trigger` (in the
    // portal's notation: "F12", "CTRL+SHIFT+a") to it; nothing before that,
    // or when it refused. Asks for it on first use.
    std::optional<bool> state(const std::string& trigger) {
        {
            std::lock_guard lock(_m);
            if (_bound.stop == trigger && !_bound.stop.empty()) return _down.load();
            if (_wanted.stop == trigger) return std::nullopt;
            _wanted.stop = trigger;
        }
        wake();
        return std::nullopt;
    }

    // The keys the engine follows: their shortcuts' activations reach
    // on_down. A start key stays bound through the runs that follow only
    // their stop key, so that the desktop is not asked about it at every
    // run; following no key at all lets it go.
    void follow(const std::string& stop, const std::string& stop_name, const std::string& start,
                const std::string& start_name, KeyDownFn on_down) {
        {
            std::lock_guard lock(_m);
            if (!stop.empty()) _wanted.stop = stop;
            if (!start.empty() || stop.empty()) _wanted.start = start;
            _follow_stop = !stop.empty() ? stop_name : std::string();
            _follow_start = !start.empty() ? start_name : std::string();
            _follow_start_trigger = start;
            _on_down = std::move(on_down);
        }
        wake();
    }

private:
    // The triggers of the two shortcuts (empty: none); a start key that is
    // also the stop key is the stop key's shortcut.
    struct Pair {
        std::string stop, start;
        bool operator==(const Pair&) const = default;
    };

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
        if (self._session != session) return 0;
        const bool activated = std::strcmp(sd_bus_message_get_member(m), "Activated") == 0;
        std::vector<std::string> downs;
        KeyDownFn on_down;
        {
            std::lock_guard lock(self._m);
            if (self._stop_id == id) {
                self._down = activated;
                if (!self._follow_stop.empty()) downs.push_back(self._follow_stop);
                if (self._follow_start_trigger == self._bound.stop && !self._follow_start.empty())
                    downs.push_back(self._follow_start);
            } else if (self._start_id == id) {
                if (!self._follow_start.empty()) downs.push_back(self._follow_start);
            } else {
                return 0;
            }
            on_down = self._on_down;
        }
        if (activated && on_down)
            for (const std::string& k : downs) on_down(k);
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
            Pair wanted;
            {
                std::lock_guard lock(_m);
                wanted = _wanted;
            }
            if (wanted.start == wanted.stop) wanted.start.clear();
            if (!(wanted == _asked)) {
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

    // A session with the shortcuts; keys changed later get a new session in
    // place of the old one.
    void bind(const Pair& keys) {
        const std::string &stop_name = keys.stop, &start_name = keys.start;
        close_session();
        if (stop_name.empty() && start_name.empty()) return;
        try {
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
            const std::string stop_id = stop_name.empty() ? std::string() : "stop-" + stop_name;
            const std::string start_id = start_name.empty() ? std::string() : "start-" + start_name;
            {
                std::lock_guard lock(_m);
                _session = session;
                _stop_id = stop_id;
                _start_id = start_id;
            }
            _down = false;
            PortalAnswer a;
            {
                const std::string token = "morvanekey" + std::to_string(++_tokens);
                Message call;
                const std::string handle = new_portal_call(_bus, call, kPortalShortcuts, "BindShortcuts", _sender, token);
                int r = sd_bus_message_append(call.m, "o", session.c_str());
                struct Shortcut {
                    std::string id, description, trigger;
                };
                std::vector<Shortcut> shortcuts;
                if (!stop_id.empty())
                    shortcuts.push_back({stop_id, "Stop Morvane's run (stop key " + stop_name + ")", stop_name});
                if (!start_id.empty())
                    shortcuts.push_back({start_id, "Start Morvane's run (start key " + start_name + ")", start_name});
                if (r >= 0) r = sd_bus_message_open_container(call.m, 'a', "(sa{sv})");
                for (const Shortcut& sc : shortcuts) {
                    if (r >= 0)
                        r = sd_bus_message_append(call.m, "(sa{sv})", sc.id.c_str(), 2, "description", "s",
                                                  sc.description.c_str(), "preferred_trigger", "s", sc.trigger.c_str());
                }
                if (r >= 0) r = sd_bus_message_close_container(call.m);
                if (r >= 0) r = sd_bus_message_append(call.m, "s", "");
                if (r >= 0) r = sd_bus_message_append(call.m, "a{sv}", 1, "handle_token", "s", token.c_str());
                a = portal_answer(_bus, call, handle, r, _timeout, "bind the stop key", &_quit);
            }
            // GNOME 48.0's portal answers a shortcut the user allowed with
            // code 2 (its success path leaves the code unset), listing the
            // shortcut with its trigger; a refusal lists none.
            const auto allowed = [&](const std::string& id) {
                if (id.empty()) return false;
                const auto listed = a.shortcuts.find(id);
                return a.response == 0 || (listed != a.shortcuts.end() && !listed->second.empty());
            };
            Pair bound;
            if (allowed(stop_id)) bound.stop = keys.stop;
            if (allowed(start_id)) bound.start = keys.start;
            if (bound.stop.empty() && bound.start.empty()) {
                close_session();
                return;
            }
            std::lock_guard lock(_m);
            _bound = bound;
        } catch (const KeyboardError&) {
            // Refused or closing: the keys are read as without the portal.
        }
    }

    void close_session() {
        std::string session;
        {
            std::lock_guard lock(_m);
            session = std::exchange(_session, std::string());
            _bound = Pair{};
        }
        if (session.empty()) return;
        BusError err;
        sd_bus_call_method(_bus, kPortalName, session.c_str(), kPortalSession, "Close", &err.e, nullptr, "");
    }

    sd_bus* const _bus;  // used by the thread alone
    const int _wake;
    const std::chrono::milliseconds _timeout;
    const std::string _warning;
    std::atomic<bool> _quit{false};
    std::atomic<bool> _down{false};  // the stop key's shortcut
    std::mutex _m;
    Pair _wanted;  // under _m: the triggers asked about
    Pair _bound;   // under _m: the triggers the desktop has bound
    Pair _asked;   // the thread's: the triggers last bound or tried
    // Under _m: the session, its shortcuts' ids, the followed keys' names
    // (empty: not followed) and where their key-downs go.
    std::string _session;
    std::string _stop_id, _start_id;
    std::string _follow_stop, _follow_start;
    std::string _follow_start_trigger;
    KeyDownFn _on_down;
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

// The trigger of a key or combination as the engine names it, or empty
// when it has none or is no combination.
std::string trigger_of_text(const std::string& text) {
    try {
        return trigger_of(chord_keys(text));
    } catch (const KeyboardError&) {
        return {};
    }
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
    // X11 windows in front lose the keys to XWayland's grabs, every other
    // window to the desktop, which takes each key as a shortcut once it
    // has bound it.
    std::vector<FollowedKey> follow_keys(const std::vector<GlobalKey>& keys, const KeyDownFn& on_down) override {
        std::vector<FollowedKey> answer = _inner->follow_keys(keys, on_down);
        std::string stop, start, stop_name, start_name;
        for (std::size_t i = 0; i < keys.size() && i < answer.size(); ++i) {
            std::string trigger = trigger_of_text(keys[i].name);
            if (trigger.empty()) continue;
            (keys[i].role == GlobalKey::Role::stop ? stop : start) = std::move(trigger);
            (keys[i].role == GlobalKey::Role::stop ? stop_name : start_name) = keys[i].name;
            answer[i].events = true;
            if (keys[i].take) {
                answer[i].taken = true;
                answer[i].note.clear();
            }
        }
        _watch->follow(stop, stop_name, start, start_name, on_down);
        return answer;
    }
    std::string notice() const override {
        std::string inner = _inner->notice();
        if (_watch->warning().empty()) return inner;
        return inner.empty() ? _watch->warning() : inner + " " + _watch->warning();
    }
    bool notice_warns() const override { return _inner->notice_warns(); }
    bool key_state_global() const override { return true; }
    // The keyboard within follows the keys as well, and tells of its loss.
    bool tells_of_loss() const override { return _inner->tells_of_loss(); }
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
