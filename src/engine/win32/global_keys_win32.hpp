#pragma once
// The keys the engine follows on Windows (the stop key during a run, the
// start key out of one): each registered as a hotkey with RegisterHotKey,
// so that the window in front never gets it, on a thread of its own whose
// message queue receives WM_HOTKEY. A key that another program registered
// already is polled on that thread every 50 ms instead. Only the Windows
// backend and its tests include this header; the numbers are the system's
// UINT (unsigned) and DWORD (unsigned long), without <windows.h>.

#include "engine/keyboard_backend.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvane::win32 {

// The system calls the thread makes, or stand-ins for tests. register_key
// and unregister_key run on the thread, as RegisterHotKey without a window
// must; GetLastError tells why a registration failed.
struct HotkeyApi {
    std::function<bool(int id, unsigned modifiers, unsigned vk)> register_key;
    std::function<void(int id)> unregister_key;
    std::function<bool(unsigned vk)> is_down;
};

// RegisterHotKey, UnregisterHotKey and GetAsyncKeyState.
HotkeyApi system_hotkeys();

class GlobalKeys {
public:
    // A key placed on the keyboard: its virtual key and the MOD_ bits of
    // the modifiers it needs.
    struct Key {
        std::string name;
        unsigned vk = 0;
        unsigned modifiers = 0;
        bool take = true;
        // The virtual keys of a combination's modifiers, which polling
        // needs down together with vk.
        std::vector<unsigned> with;
    };

    explicit GlobalKeys(HotkeyApi api = system_hotkeys());
    // Unregisters every key and ends the thread.
    ~GlobalKeys();
    GlobalKeys(const GlobalKeys&) = delete;
    GlobalKeys& operator=(const GlobalKeys&) = delete;

    // Follows `keys` in place of those before; returns once the thread has
    // registered them. Keys not to be taken are not followed (a run looks
    // at its stop key itself). on_down runs on the thread.
    std::vector<FollowedKey> follow(const std::vector<Key>& keys, KeyDownFn on_down);

    // The thread's id, which WM_HOTKEY is posted to (tests post their own).
    unsigned long thread_id() const { return _thread_id; }

private:
    struct Followed {
        Key key;
        int id = 0;             // its hotkey, or 0 when polled
        bool was_down = false;  // when polled: at the last look
    };
    struct Request {
        std::vector<Key> keys;
        KeyDownFn on_down;
        std::vector<FollowedKey> answer;
        bool done = false;
    };

    void loop();
    void apply(Request& request);
    void unregister_all();
    void poll();
    void key_down(const std::string& name);

    const HotkeyApi _api;
    std::mutex _m;
    std::condition_variable _cv;
    std::shared_ptr<Request> _request;  // under _m
    bool _ready = false;                // under _m: the thread's queue exists
    unsigned long _thread_id = 0;

    // The thread's own.
    std::vector<Followed> _followed;
    KeyDownFn _on_down;
    int _next_id = 1;

    std::thread _thread;  // last: starts once the rest is in place
};

}  // namespace morvane::win32
