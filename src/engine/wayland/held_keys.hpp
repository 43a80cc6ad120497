#pragma once
// The part every Wayland way in does alike: one lock around the backend's
// calls, the keys this backend holds, the key state from elsewhere when
// there is one, letting go of every held key on the way out, and a way in
// lost for good (WayInLost) staying lost. A way in says how a name becomes a
// code, how a code goes out and how it tells it is gone.

#include "engine/keyboard_backend.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace morvane::wayland {

class HeldKeys : public KeyboardBackend {
public:
    void press_key(const std::string& key) final {
        std::lock_guard lock(_m);
        guarded([&] {
            const std::uint32_t code = code_of(key, _held);
            send(code, true);
            _held.insert(code);
        });
    }

    void release_key(const std::string& key) final {
        std::lock_guard lock(_m);
        guarded([&] {
            const std::uint32_t code = code_of(key, _held);
            // A key that release_all let go of meanwhile (the way out, from
            // another thread) gets no second key-up.
            if (_held.erase(code) == 0) return;
            send(code, false);
        });
    }

    void check_key(const std::string& key) final {
        std::lock_guard lock(_m);
        guarded([&] { check_code(key); });
    }

    bool is_key_down(const std::string& key) override {
        // A run looks at its stop key when woken by the end of XWayland, and
        // every 50 ms where nothing would wake it: a way in lost meanwhile
        // shows here, not only at the next key, and the run ends at once.
        if (_lost.load() || way_in_lost()) {
            std::lock_guard lock(_m);
            guarded([&] { check_way_in(); });
        }
        if (_key_state) {
            try {
                return _key_state->is_key_down(key);
            } catch (const WayInLost&) {
                // The key state's own way (XWayland) ended while this one
                // goes on: only the keys we hold are known from now on.
            }
        }
        // Without a source of the global state, the keys we hold are all we
        // know to be down.
        std::lock_guard lock(_m);
        bool down = false;
        guarded([&] {
            const std::optional<std::uint32_t> code = held_code(key);
            down = code && _held.count(*code) != 0;
        });
        return down;
    }

    // Through the key state from elsewhere (XWayland: X11 windows in front
    // lose the keys to its grabs); without one, nothing is followed.
    std::vector<FollowedKey> follow_keys(const std::vector<GlobalKey>& keys, const KeyDownFn& on_down) override {
        if (_key_state) return _key_state->follow_keys(keys, on_down);
        return KeyboardBackend::follow_keys(keys, on_down);
    }
    // XWayland ends with the compositor, and its end reaches the followers;
    // a run then finds the way in lost at its next look at the key state.
    bool tells_of_loss() const override { return _key_state && _key_state->tells_of_loss(); }

    void release_all() noexcept final {
        std::lock_guard lock(_m);
        // Nothing is held where nothing is connected any more.
        for (const std::uint32_t code : _held) {
            if (_lost.load()) break;
            try {
                send(code, false);
            } catch (const WayInLost& e) {
                mark_lost(e);
            } catch (...) {
                // A key the way in refuses to let go of now: the others still go.
            }
        }
        _held.clear();
        if (_lost.load()) return;
        try {
            after_release_all();
        } catch (const KeyboardError&) {
            // As above: nothing is held where nothing is connected.
        }
    }

    // None once the way in is lost: a call met it, or way_in_lost() says so.
    Reach reaches() const override { return _lost.load() || way_in_lost() ? Reach::none : Reach::all; }

protected:
    explicit HeldKeys(std::shared_ptr<KeyboardBackend> key_state) : _key_state(std::move(key_state)) {}

    // The hooks below are called with _m held, except way_in_lost().

    // The code `key` goes out as; `held` are the codes held now. Throws
    // KeyboardError for a name that cannot be sent.
    virtual std::uint32_t code_of(const std::string& key, const std::set<std::uint32_t>& held) = 0;
    // Sends one key event for `code`; throws KeyboardError when it cannot,
    // WayInLost when it never can again.
    virtual void send(std::uint32_t code, bool down) = 0;
    // Throws the KeyboardError code_of would for `key`, giving out nothing
    // (no spare code, no new keymap).
    virtual void check_code(const std::string& key) { (void)code_of(key, _held); }
    // The held code that tells whether `key` is down when no key state
    // comes from elsewhere; nothing when `key` is never one of ours.
    virtual std::optional<std::uint32_t> held_code(const std::string& key) { return code_of(key, _held); }
    // After the key-ups of release_all, e.g. waiting until the compositor
    // has them.
    virtual void after_release_all() {}
    // Whether the way in is gone, asked without the lock and often: cheap,
    // and safe beside a call on another thread.
    virtual bool way_in_lost() const { return false; }
    // Throws WayInLost, with the reason, when the way in is gone.
    virtual void check_way_in() {}

    // Every use of the backend's connection or session is made under it.
    std::mutex _m;

private:
    // Runs `f`; a WayInLost it throws, now or from before, marks the way in
    // lost for good: later calls throw it again at once, without the hooks.
    template <typename F>
    void guarded(F&& f) {
        if (_lost.load()) throw WayInLost(_lost_reason);
        try {
            f();
        } catch (const WayInLost& e) {
            mark_lost(e);
            throw;
        }
    }
    void mark_lost(const WayInLost& e) {
        _lost_reason = e.what();
        _lost.store(true);
    }

    const std::shared_ptr<KeyboardBackend> _key_state;
    std::set<std::uint32_t> _held;
    std::atomic<bool> _lost{false};
    std::string _lost_reason;  // under _m
};

}  // namespace morvane::wayland
