#pragma once
// Helpers for the tests that send real key events on Windows (or wine):
// a low-level keyboard hook that records the injected events the system
// delivers, a window of the test's own to put in front, and child programs.

#include "support/win32.hpp"
#include "support/wine.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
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

// Puts `window` in front and waits until the focus change has settled:
// wine's X11 driver then brings its key state in line with the X server's,
// which lifts keys that only SendInput pressed; a key pressed before that
// would be seen up again at once.
inline bool bring_to_front(HWND window) {
    const bool in_front = wait_until(
        [&] {
            SetForegroundWindow(window);
            return GetForegroundWindow() == window;
        },
        std::chrono::seconds(5));
    if (!in_front) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_BLOCK, 5000, &ignored);  // its queue is drained
    return GetForegroundWindow() == window;
}

// A window of the test's own, put in front so that the keys the tests send
// have a window that can receive them: the backend sends no key-down while
// no window is in front, and wine leaves none there once a window has
// closed. It swallows the key messages (a lone alt would open its menu).
// Runs its own message loop.
class OwnWindow {
public:
    explicit OwnWindow(const wchar_t* title = L"Morvane test window") {
        _thread = std::thread([this, title] { loop(title); });
        std::unique_lock lock(_m);
        _cv.wait(lock, [this] { return _done_creating; });
    }
    ~OwnWindow() {
        if (_hwnd) PostMessageW(_hwnd, WM_CLOSE, 0, 0);
        _thread.join();
    }
    OwnWindow(const OwnWindow&) = delete;
    OwnWindow& operator=(const OwnWindow&) = delete;

    HWND hwnd() const { return _hwnd; }
    bool take_front() { return _hwnd && bring_to_front(_hwnd); }
    // Whether keys sent now have a window of ours to go to. Under wine the
    // window must come to the front; Windows' foreground lock may keep the
    // user's window in front instead, which gets f13 to f24 as harmlessly
    // (and with no window in front at all, Windows lets ours take it).
    bool ready() { return take_front() || (_hwnd && !running_under_wine()); }

private:
    static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
        switch (msg) {
        case WM_KEYDOWN:
        case WM_KEYUP:
        case WM_SYSKEYDOWN:
        case WM_SYSKEYUP:
        case WM_CHAR:
        case WM_SYSCHAR:
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(h, msg, w, l);
        }
    }
    void loop(const wchar_t* title) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"MorvaneTestOwnWindow";
        RegisterClassW(&wc);  // fails harmlessly when a window before this one registered it
        HWND h = CreateWindowExW(0, wc.lpszClassName, title, WS_OVERLAPPED | WS_CAPTION | WS_VISIBLE, 120, 120, 320,
                                 200, nullptr, nullptr, wc.hInstance, nullptr);
        {
            std::lock_guard lock(_m);
            _hwnd = h;
            _done_creating = true;
        }
        _cv.notify_all();
        MSG msg;
        while (h && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    }

    std::thread _thread;
    std::mutex _m;
    std::condition_variable _cv;
    bool _done_creating = false;
    HWND _hwnd = nullptr;
};

// The folder of the running test program, where CMake puts the child
// programs too.
inline std::wstring own_folder() {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self, n);
    dir.resize(dir.find_last_of(L"\\/") + 1);
    return dir;
}

// A child program started by the test (from the test's folder); killed if
// the test ends before it does.
class ChildProcess {
public:
    ChildProcess(const std::wstring& exe_name, const std::wstring& args) {
        const std::wstring exe = own_folder() + exe_name;
        std::wstring cmd = L"\"" + exe + L"\" " + args;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        _ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &_pi);
    }
    ~ChildProcess() {
        if (!_ok) return;
        if (WaitForSingleObject(_pi.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(_pi.hProcess, 99);
        CloseHandle(_pi.hThread);
        CloseHandle(_pi.hProcess);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return _ok; }
    DWORD id() const { return _pi.dwProcessId; }
    // The exit code, or nothing when it did not end in time.
    std::optional<DWORD> wait(std::chrono::milliseconds timeout) {
        if (!_ok || WaitForSingleObject(_pi.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return {};
        DWORD code = 0;
        GetExitCodeProcess(_pi.hProcess, &code);
        return code;
    }

private:
    PROCESS_INFORMATION _pi{};
    bool _ok = false;
};

// The visible top-level window of process `pid` titled `title`, waited for
// up to `timeout`.
inline HWND find_window_of(DWORD pid, const wchar_t* title, std::chrono::milliseconds timeout) {
    HWND found = nullptr;
    wait_until(
        [&] {
            for (HWND h = FindWindowW(nullptr, title); h; h = FindWindowExW(nullptr, h, nullptr, title)) {
                DWORD owner = 0;
                GetWindowThreadProcessId(h, &owner);
                if (owner == pid && IsWindowVisible(h)) found = h;
            }
            return found != nullptr;
        },
        timeout);
    return found;
}

}  // namespace morvane::testing
