#pragma once
// Helpers for the tests that send real key events on Windows (or wine):
// a low-level keyboard hook that records the injected events the system
// delivers, and a sampler that watches one key through GetAsyncKeyState.

#include "support/win32.hpp"
#include "support/wine.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace morvane::testing {

inline bool async_down(int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }


// Polls `done` every 5 ms until it holds or `timeout` passes.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct SeenKey {
    DWORD vk;
    DWORD scan;
    bool extended;
    bool down;
    DWORD time;  // the system's time stamp of the event, in milliseconds
};

// Records every injected key event the system delivers while it lives. The
// hook runs on a thread of its own with a message loop. One at a time.
class KeyRecorder {
public:
    KeyRecorder() {
        _thread = std::thread([this] { loop(); });
        std::unique_lock lock(_m);
        _cv.wait(lock, [this] { return _thread_id != 0; });
    }
    ~KeyRecorder() {
        PostThreadMessageW(_thread_id, WM_QUIT, 0, 0);
        _thread.join();
    }
    KeyRecorder(const KeyRecorder&) = delete;
    KeyRecorder& operator=(const KeyRecorder&) = delete;

    bool hooked() const { return _hooked; }

    std::vector<SeenKey> events() const {
        std::lock_guard lock(_m);
        return _events;
    }
    void clear() {
        std::lock_guard lock(_m);
        _events.clear();
    }
    // The events for one virtual key.
    std::vector<SeenKey> events_for(DWORD vk) const {
        std::vector<SeenKey> out;
        for (const auto& e : events())
            if (e.vk == vk) out.push_back(e);
        return out;
    }
    bool wait_for(const std::function<bool(const std::vector<SeenKey>&)>& done, std::chrono::milliseconds timeout) {
        std::unique_lock lock(_m);
        return _cv.wait_for(lock, timeout, [&] { return done(_events); });
    }

private:
    static LRESULT CALLBACK hook_proc(int code, WPARAM wparam, LPARAM lparam) {
        if (KeyRecorder* self = current.load(); code == HC_ACTION && self) {
            const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
            if (k->flags & LLKHF_INJECTED) {
                std::lock_guard lock(self->_m);
                self->_events.push_back(
                    {k->vkCode, k->scanCode, (k->flags & LLKHF_EXTENDED) != 0, (k->flags & LLKHF_UP) == 0, k->time});
                self->_cv.notify_all();
            }
        }
        return CallNextHookEx(nullptr, code, wparam, lparam);
    }

    void loop() {
        current = this;
        HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, hook_proc, GetModuleHandleW(nullptr), 0);
        _hooked = hook != nullptr;
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // creates the queue for WM_QUIT
        {
            std::lock_guard lock(_m);
            _thread_id = GetCurrentThreadId();
        }
        _cv.notify_all();
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        }
        if (hook) UnhookWindowsHookEx(hook);
        current = nullptr;
    }

    static inline std::atomic<KeyRecorder*> current{nullptr};
    mutable std::mutex _m;
    std::condition_variable _cv;
    std::vector<SeenKey> _events;
    std::thread _thread;
    DWORD _thread_id = 0;
    std::atomic<bool> _hooked{false};
};

// Watches one key through GetAsyncKeyState on its own thread and notes when
// it first went down and when it next came up.
class KeySampler {
public:
    using Clock = std::chrono::steady_clock;

    explicit KeySampler(int vk) : _vk(vk) {
        _thread = std::thread([this] {
            while (!_stop) {
                const bool d = async_down(_vk);
                const auto now = Clock::now();
                {
                    std::lock_guard lock(_m);
                    if (d && !_down_at) _down_at = now;
                    if (!d && _down_at && !_up_at) _up_at = now;
                }
                std::this_thread::yield();
            }
        });
    }
    ~KeySampler() {
        _stop = true;
        _thread.join();
    }
    KeySampler(const KeySampler&) = delete;
    KeySampler& operator=(const KeySampler&) = delete;

    std::optional<Clock::time_point> down_at() const {
        std::lock_guard lock(_m);
        return _down_at;
    }
    std::optional<Clock::time_point> up_at() const {
        std::lock_guard lock(_m);
        return _up_at;
    }

private:
    int _vk;
    std::atomic<bool> _stop{false};
    mutable std::mutex _m;
    std::optional<Clock::time_point> _down_at, _up_at;
    std::thread _thread;
};

}  // namespace morvane::testing
