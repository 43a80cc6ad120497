// Started by the tests as a child process: presses f18 through the
// process's keyboard facility, as the program does, and ends while the key
// is still held, in one of three ways.
//   backend    the backend's press_key, then return from main
//   engine     a run of the engine inside a 60 s hold, then return from main
//   terminate  the backend's press_key, then TerminateProcess (no clean-up)
// The facility is never destroyed, so only the way out can release the key.
// Exit code 0 once the key was seen down, 3 if it never was, 4 without a
// keyboard, 2 for a bad argument.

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

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const morvane::KeyboardFacility& facility = morvane::system_keyboard();
    if (!facility.present()) return 4;
    morvane::KeyboardBackend* kb = facility.backend.get();
    if (mode == "backend") {
        kb->press_key("f18");
        return f18_down_within(std::chrono::seconds(2)) ? 0 : 3;
    }
    if (mode == "engine") {
        morvane::MorvaneEngine engine({}, {}, {}, facility);
        engine.keys = std::vector<std::string>{"f18"};
        engine.key_mode = std::string("hold");
        engine.hold_duration_ms = 60000;
        engine.interval_fixed = 1;
        engine.start();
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
