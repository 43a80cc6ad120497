#pragma once
// The part every Wayland way in does alike: one lock around the backend's
// calls, the keys this backend holds, the key state from elsewhere when
// there is one, and letting go of every held key on the way out. A way in
// says how a name becomes a code and how a code goes out.

#include "engine/keyboard_backend.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace morvane::wayland {

class HeldKeys : public KeyboardBackend {
public:
    void press_key(const std::string& key) final {
        std::lock_guard lock(_m);
        const std::uint32_t code = code_of(key, _held);
        send(code, true);
        _held.insert(code);
    }

    void release_key(const std::string& key) final {
        std::lock_guard lock(_m);
        const std::uint32_t code = code_of(key, _held);
        // A key that release_all let go of meanwhile (the way out, from
        // another thread) gets no second key-up.
        if (_held.erase(code) == 0) return;
        send(code, false);
    }

    bool is_key_down(const std::string& key) override {
        if (_key_state) return _key_state->is_key_down(key);
        // Without a source of the global state, the keys we hold are all we
        // know to be down.
        std::lock_guard lock(_m);
        const std::optional<std::uint32_t> code = held_code(key);
        return code && _held.count(*code) != 0;
    }

    void release_all() noexcept final {
        std::lock_guard lock(_m);
        for (const std::uint32_t code : _held) {
            try {
                send(code, false);
            } catch (...) {
                // A lost connection or a closed session holds no keys any more.
            }
        }
        _held.clear();
        try {
            after_release_all();
        } catch (const KeyboardError&) {
            // As above: nothing is held where nothing is connected.
        }
    }

protected:
    explicit HeldKeys(std::shared_ptr<KeyboardBackend> key_state) : _key_state(std::move(key_state)) {}

    // The hooks below are called with _m held.

    // The code `key` goes out as; `held` are the codes held now. Throws
    // KeyboardError for a name that cannot be sent.
    virtual std::uint32_t code_of(const std::string& key, const std::set<std::uint32_t>& held) = 0;
    // Sends one key event for `code`; throws KeyboardError when it cannot.
    virtual void send(std::uint32_t code, bool down) = 0;
    // The held code that tells whether `key` is down when no key state
    // comes from elsewhere; nothing when `key` is never one of ours.
    virtual std::optional<std::uint32_t> held_code(const std::string& key) { return code_of(key, _held); }
    // After the key-ups of release_all, e.g. waiting until the compositor
    // has them.
    virtual void after_release_all() {}

    // Every use of the backend's connection or session is made under it.
    std::mutex _m;

private:
    const std::shared_ptr<KeyboardBackend> _key_state;
    std::set<std::uint32_t> _held;
};

}  // namespace morvane::wayland
