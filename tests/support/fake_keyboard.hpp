#pragma once
// A recording keyboard for tests: remembers every event with its time,
// reports keys as down when the test says so, and rejects chosen names. As
// a real keyboard's follower does, it calls on_down when a followed key or
// combination goes down, and with an empty name when its way in is lost.

#include "engine/key_chord.hpp"
#include "engine/keyboard_backend.hpp"
#include "engine/run_clock.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace morvane::testing {

struct KeyEvent {
    std::string key;
    bool down;  // true: key-down, false: key-up
    std::chrono::steady_clock::time_point at;
};

class FakeKeyboard : public KeyboardBackend {
public:
    void press_key(const std::string& key) override {
        std::lock_guard lock(_m);
        _calls.push_back({key, true, now()});
        check(key);
        if (!_lost.empty()) throw WayInLost(_lost);
        if (!_undeliverable.empty()) throw KeyNotDelivered(_undeliverable);
        _events.push_back({key, true, now()});
        _held.insert(key);
    }
    void release_key(const std::string& key) override {
        std::lock_guard lock(_m);
        _calls.push_back({key, false, now()});
        check(key);
        if (_release_rejected.count(key)) throw KeyboardError("Key '" + key + "' cannot be released");
        if (!_lost.empty()) throw WayInLost(_lost);
        _events.push_back({key, false, now()});
        _held.erase(key);
    }
    bool is_key_down(const std::string& key) override {
        std::lock_guard lock(_m);
        check(key);
        ++_queries;
        if (!_lost.empty()) throw WayInLost(_lost);
        return _down.count(key) > 0;
    }
    // Rejects what press_key rejects, and nothing else.
    void check_key(const std::string& key) override {
        std::lock_guard lock(_m);
        check(key);
    }
    void release_all() noexcept override {
        std::lock_guard lock(_m);
        ++_release_all_calls;
        for (const auto& k : _held) _events.push_back({k, false, now()});
        _held.clear();
    }

    // Takes every key it is asked to, but those refused with refuse_take.
    std::vector<FollowedKey> follow_keys(const std::vector<GlobalKey>& keys, const KeyDownFn& on_down) override {
        std::lock_guard lock(_m);
        _followed = keys;
        _on_down = on_down;
        ++_follow_calls;
        std::vector<FollowedKey> out;
        for (const GlobalKey& k : keys) {
            const auto refused = _refused_takes.find(k.name);
            if (refused != _refused_takes.end())
                out.push_back({k.name, _follows_refused, false, refused->second});
            else
                out.push_back({k.name, true, k.take, {}});
        }
        return out;
    }

    // Test controls.
    std::string way_in() const override { return "fake"; }

    // A followed key goes down, too briefly for is_key_down to show it:
    // on_down runs on the calling thread, as on a keyboard's own. False
    // when the key is not followed now.
    bool key_down(const std::string& key) {
        KeyDownFn fn;
        {
            std::lock_guard lock(_m);
            bool followed = false;
            for (const GlobalKey& k : _followed) followed = followed || k.name == key;
            if (!followed || !_on_down) return false;
            fn = _on_down;
        }
        fn(key);
        return true;
    }
    // From now on `key` cannot be taken, for this reason; `followed`: its
    // key-downs still reach on_down.
    void refuse_take(const std::string& key, const std::string& reason, bool followed = true) {
        std::lock_guard lock(_m);
        _refused_takes[key] = reason;
        _follows_refused = followed;
    }
    std::vector<GlobalKey> followed() const { return locked(_followed); }
    int follow_calls() const { return locked(_follow_calls); }
    Reach reaches() const override {
        std::lock_guard lock(_m);
        if (!_lost.empty()) return Reach::none;
        return _undeliverable.empty() ? Reach::all : Reach::x11_only;
    }

    // Events are timed by this clock (the engine's, when it runs in virtual
    // time) instead of the steady clock.
    void set_clock(std::shared_ptr<const RunClock> clock) {
        std::lock_guard lock(_m);
        _clock = std::move(clock);
    }

    // From now on key-downs are not delivered, for this reason (empty: they are again).
    void set_undeliverable(const std::string& reason) {
        std::lock_guard lock(_m);
        _undeliverable = reason;
    }
    // The way in is lost for good, for this reason: every key call throws
    // WayInLost from now on.
    void lose(const std::string& reason) {
        KeyDownFn fn;
        {
            std::lock_guard lock(_m);
            _lost = reason;
            if (_tells_of_loss) fn = _on_down;
        }
        if (fn) fn(std::string());
    }
    // What follows the keys ends, the way in staying (XWayland gone while
    // the compositor goes on): on_down hears of it as of a loss.
    void end_following() {
        KeyDownFn fn;
        {
            std::lock_guard lock(_m);
            fn = _on_down;
        }
        if (fn) fn(std::string());
    }
    // Whether lose() reaches the followers (tells_of_loss()).
    void set_tells_of_loss(bool tells) {
        std::lock_guard lock(_m);
        _tells_of_loss = tells;
    }
    bool tells_of_loss() const override { return locked(_tells_of_loss); }
    // A key going down is also news for the keys followed: each followed
    // key or combination that it completes goes down with it.
    void set_down(const std::string& key, bool down) {
        KeyDownFn fn;
        std::vector<std::string> completed;
        {
            std::lock_guard lock(_m);
            if (!down) {
                _down.erase(key);
                return;
            }
            if (!_down.insert(key).second || !_on_down) return;
            for (const GlobalKey& k : _followed) {
                std::vector<std::string> parts;
                try {
                    parts = chord_keys(k.name);
                } catch (const std::exception&) {
                    continue;
                }
                bool part = false, all = true;
                for (const std::string& p : parts) {
                    part = part || p == key;
                    all = all && _down.count(p) > 0;
                }
                if (part && all) completed.push_back(k.name);
            }
            fn = _on_down;
        }
        for (const std::string& name : completed) fn(name);
    }
    void reject(const std::string& key) {
        std::lock_guard lock(_m);
        _rejected.insert(key);
    }
    // The key goes down as asked, but its key-up fails.
    void reject_release(const std::string& key) {
        std::lock_guard lock(_m);
        _release_rejected.insert(key);
    }
    std::vector<KeyEvent> events() const {
        std::lock_guard lock(_m);
        return _events;
    }
    // Key names of the key-down events, in order.
    std::vector<std::string> pressed() const {
        std::lock_guard lock(_m);
        std::vector<std::string> out;
        for (const auto& e : _events) if (e.down) out.push_back(e.key);
        return out;
    }
    std::set<std::string> held() const {
        std::lock_guard lock(_m);
        return _held;
    }
    int queries() const {
        std::lock_guard lock(_m);
        return _queries;
    }
    // Every press_key/release_key call, also those that were rejected.
    std::vector<KeyEvent> calls() const {
        std::lock_guard lock(_m);
        return _calls;
    }
    int release_all_calls() const {
        std::lock_guard lock(_m);
        return _release_all_calls;
    }

private:
    template <typename T>
    T locked(const T& field) const {
        std::lock_guard lock(_m);
        return field;
    }
    std::chrono::steady_clock::time_point now() const {
        return _clock ? _clock->now() : std::chrono::steady_clock::now();
    }
    void check(const std::string& key) const {
        if (_rejected.count(key)) throw KeyboardError("Unknown key name: '" + key + "'");
    }

    mutable std::mutex _m;
    std::vector<KeyEvent> _events;
    std::vector<KeyEvent> _calls;
    std::set<std::string> _held, _down, _rejected, _release_rejected;
    std::string _undeliverable, _lost;
    std::vector<GlobalKey> _followed;
    KeyDownFn _on_down;
    std::map<std::string, std::string> _refused_takes;
    bool _follows_refused = true;
    bool _tells_of_loss = true;
    int _follow_calls = 0;
    int _queries = 0;
    int _release_all_calls = 0;
    std::shared_ptr<const RunClock> _clock;
};

}  // namespace morvane::testing
