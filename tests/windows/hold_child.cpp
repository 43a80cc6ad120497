// Started by the tests as a child process: presses f18 through the
// process's keyboard facility, as the program does, and ends while the key
// is still held, in one of three ways.
//   backend    the backend's press_key, then return from main
//   engine     a run of the engine inside a 60 s hold, then return from main
//   terminate  the backend's press_key, then TerminateProcess (no clean-up)
// The facility is never destroyed, so only the way out can release the key.
// Exit code 0 once the key was seen down, 3 if it never was, 4 without a
// keyboard, 2 for a bad argument.
//   window     shows a window titled "Morvane child window é" (a window
//              of another process for the tests) until it is closed: exit
//              code 0, or 5 when nobody closed it within 60 s

#include "engine/keyboard_backend.hpp"
#include "engine/morvane_engine.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

bool f18_down_within(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (GetAsyncKeyState(VK_F18) & 0x8000) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

LRESULT CALLBACK window_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(h, msg, w, l);
}

int show_window() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"MorvaneChildWindow";
    RegisterClassW(&wc);
    HWND h = CreateWindowExW(0, wc.lpszClassName, L"Morvane child window \u00e9", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                             200, 200, 320, 200, nullptr, nullptr, wc.hInstance, nullptr);
    if (!h) return 6;
    SetTimer(h, 1, 60000, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_TIMER && msg.hwnd == h) return 5;
        DispatchMessageW(&msg);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "window") return show_window();
    const morvane::KeyboardFacility& facility = morvane::system_keyboard();
    if (!facility.present()) return 4;
    morvane::KeyboardBackend* kb = facility.backend.get();
    if (mode == "backend") {
        kb->press_key("f18");
        return f18_down_within(std::chrono::seconds(2)) ? 0 : 3;
    }
    if (mode == "engine") {
        morvane::MorvaneEngine engine({}, {}, {}, facility);
        morvane::RunSettings settings;
        settings.keys = {"f18"};
        settings.key_mode = morvane::KeyMode::hold;
        settings.hold_duration_ms = 60000;
        settings.interval_fixed = 1;
        engine.start(settings);
        // The first key fires one interval after the start.
        return f18_down_within(std::chrono::seconds(10)) ? 0 : 3;
    }
    if (mode == "terminate") {
        kb->press_key("f18");
        if (!f18_down_within(std::chrono::seconds(2))) return 3;
        std::fflush(nullptr);
        TerminateProcess(GetCurrentProcess(), 0);
    }
    return 2;
}
