#pragma once
// The Windows keyboard backend: key events through SendInput with hardware
// scan codes (so games reading DirectInput or raw input see them), the key
// state through GetAsyncKeyState. A key-down is sent only when the window in
// front can receive it (foreground_win32.hpp). Only keyboard_win32.cpp and
// the Windows tests include this header.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "engine/keyboard_backend.hpp"
#include "engine/win32/foreground_win32.hpp"
#include "engine/win32/global_keys_win32.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::win32 {

// Modifier bits as VkKeyScanExW reports them in its high byte.
enum Modifier : unsigned char { kShift = 1, kCtrl = 2, kAlt = 4 };

// A key name placed on the keyboard.
struct ResolvedKey {
    std::string id;        // canonical name ("page up") or the character itself
    WORD vk = 0;           // virtual key: wVk of every event, and the key state
    WORD scan = 0;         // set-1 scan code without the E0 prefix
    bool extended = false;  // an E0 key: KEYEVENTF_EXTENDEDKEY
    // Sent as a virtual key, without KEYEVENTF_SCANCODE: pause (its E1 1D 45
    // sequence has no scan-code form, and a plain 0x45 is num lock to
    // Windows), and layout keys that have no scan code.
    bool by_vk = false;
    unsigned char modifiers = 0;  // Modifier bits held around the key
};

// Places `name` on the keyboard with `layout` (keyboard layout handle):
// names of the key table first; letters, digits and punctuation through the
// layout when it types them without modifiers, otherwise at their US
// position; any other single character through the layout, with the
// modifiers it needs. Throws KeyboardError for an unknown name, or for a
// character the layout cannot type.
ResolvedKey resolve_key(std::string_view name, HKL layout);

// The INPUT records that press (down) or release the key, in sending order:
// modifiers go down before the key and come up after it.
std::vector<INPUT> key_inputs(const ResolvedKey& key, bool down);

// The layout of the window in front (the one that receives the keys), or of
// this thread when no window is in front.
HKL foreground_layout();

// The system's SendInput, or a stand-in for tests: takes the events and
// returns how many it inserted.
using SendInputFn = std::function<UINT(UINT count, INPUT* inputs)>;

class Win32Keyboard final : public KeyboardBackend {
public:
    // `send`, `front` and `hotkeys` stand in for SendInput, for the reading
    // of the window in front and for the hotkey calls in tests; empty, the
    // system's are used.
    explicit Win32Keyboard(SendInputFn send = {}, ForegroundReader front = {}, HotkeyApi hotkeys = {});
    ~Win32Keyboard() override;
    Win32Keyboard(const Win32Keyboard&) = delete;
    Win32Keyboard& operator=(const Win32Keyboard&) = delete;

    // Throws KeyNotDelivered, and sends nothing, when the window in front
    // cannot receive the key (see undelivered_reason).
    void press_key(const std::string& key) override;
    // Always sent: a key-up is never held back by the window in front.
    void release_key(const std::string& key) override;
    bool is_key_down(const std::string& key) override;
    // Through the layout of the window in front, as press_key places keys.
    void check_key(const std::string& key) override;
    // Taken keys become hotkeys (global_keys_win32.hpp).
    std::vector<FollowedKey> follow_keys(const std::vector<GlobalKey>& keys, const KeyDownFn& on_down) override;
    void release_all() noexcept override;
    std::string way_in() const override { return "win32"; }
    // Nothing to lose: the system itself is the way in.
    bool tells_of_loss() const override { return true; }

    // Releases every held key and refuses further presses. Run for every
    // live backend when the process exits, so that returning from main in
    // the middle of a hold leaves no key stuck down.
    void close() noexcept;

private:
    void send(std::vector<INPUT>& inputs, const std::string& key);

    std::mutex _m;
    SendInputFn _send;
    ForegroundReader _front;
    DWORD _own_level;
    // Held keys by id, each with the events that release it as it was
    // pressed (the layout may change while a key is held).
    std::map<std::string, std::vector<INPUT>> _held;
    bool _closed = false;

    // Made with the first keys followed; apart from _m, since a follow waits
    // for the hotkeys' thread.
    std::mutex _global_m;
    HotkeyApi _hotkeys;
    std::unique_ptr<GlobalKeys> _global;
};

}  // namespace morvane::win32
