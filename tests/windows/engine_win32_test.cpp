// The engine over the real Windows backend: a run that fires its keys and
// ends on the stop key, keys the window in front cannot receive logged as
// not delivered and not counted, and no key left down when the program ends
// in the middle of a hold.

#include "engine/win32/keyboard_win32.hpp"
#include "engine/morvane_engine.hpp"
#include "win_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::async_down;

TEST(Win32Engine, RunFiresKeysInOrderAndStopsOnStopKey) {
    testing::OwnWindow front;
    ASSERT_TRUE(front.ready());
    testing::KeyRecorder recorder;
    ASSERT_TRUE(recorder.hooked());
    auto kb = std::make_shared<win32::Win32Keyboard>();

    std::mutex m;
    std::vector<std::string> logs, statuses;
    MorvaneEngine engine(
        [&](const std::string& msg, LogLevel) {
            std::lock_guard lock(m);
            logs.push_back(msg);
        },
        [&](RunStatus status) {
            std::lock_guard lock(m);
            statuses.emplace_back(to_text(status));
        },
        {}, KeyboardFacility{kb, ""});
    RunSettings settings;
    settings.keys = {"f15", "f16", "f17"};
    settings.stop_key = "f20";
    settings.interval_fixed = 1;
    engine.start(settings);

    auto downs = [](const std::vector<testing::SeenKey>& events) {
        std::vector<DWORD> out;
        for (const auto& e : events)
            if (e.down && e.vk != VK_F20) out.push_back(e.vk);
        return out;
    };
    // Three keys, one interval of 1 s before each.
    const bool fired = recorder.wait_for([&](const auto& ev) { return downs(ev).size() >= 3; }, 20s);
    kb->press_key("f20");
    const bool stopped = testing::wait_until(
        [&] {
            std::lock_guard lock(m);
            return std::find(statuses.begin(), statuses.end(), "STOPPED") != statuses.end();
        },
        5s);
    kb->release_key("f20");
    ASSERT_TRUE(fired) << "the run did not fire three keys";
    ASSERT_TRUE(stopped) << "the stop key did not end the run";
    ASSERT_TRUE(testing::wait_until([&] { return !engine.is_running(); }, 5s));

    // Each key went down and up, in list order, with its scan code.
    std::vector<testing::SeenKey> seen;
    for (const auto& e : recorder.events())
        if (e.vk != VK_F20) seen.push_back(e);
    ASSERT_EQ(seen.size(), 6u);
    const DWORD vks[] = {VK_F15, VK_F16, VK_F17};
    const DWORD scans[] = {0x66, 0x67, 0x68};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[2 * i].vk, vks[i]);
        EXPECT_TRUE(seen[2 * i].down);
        EXPECT_EQ(seen[2 * i + 1].vk, vks[i]);
        EXPECT_FALSE(seen[2 * i + 1].down);
        EXPECT_EQ(seen[2 * i].scan, scans[i]);
        EXPECT_FALSE(seen[2 * i].extended);
    }
    EXPECT_EQ(engine.presses(), 3);
    std::lock_guard lock(m);
    auto logged = [&](const std::string& text) {
        return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(logged("Pressed 'f15'"));
    EXPECT_TRUE(logged("Pressed 'f17'"));
    EXPECT_TRUE(logged("Stop key 'f20' detected"));
    EXPECT_FALSE(logged("error"));
}

// A combination as the stop key, read from the system's key state: its
// last key alone does not end the run, all its keys down do.
TEST(Win32Engine, CombinationStopKeyEndsTheRunWhenAllItsKeysAreDown) {
    testing::OwnWindow front;
    ASSERT_TRUE(front.ready());
    auto kb = std::make_shared<win32::Win32Keyboard>();
    std::mutex m;
    std::vector<std::string> logs;
    MorvaneEngine engine(
        [&](const std::string& msg, LogLevel) {
            std::lock_guard lock(m);
            logs.push_back(msg);
        },
        {}, {}, KeyboardFacility{kb, ""});
    RunSettings settings;
    settings.keys = {"f15"};
    settings.stop_key = "shift+f20";
    settings.interval_fixed = 1;
    engine.start(settings);
    const auto logged = [&](const std::string& text) {
        std::lock_guard lock(m);
        return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    ASSERT_TRUE(testing::wait_until([&] { return logged("Pressed 'f15'"); }, 20s));
    kb->press_key("f20");
    // Many passes, and another key, with only f20 down.
    const bool another = testing::wait_until([&] { return engine.presses() >= 2; }, 10s);
    const bool still_running = engine.is_running();
    kb->press_key("shift");
    const bool stopped = testing::wait_until([&] { return !engine.is_running(); }, 5s);
    kb->release_key("shift");
    kb->release_key("f20");
    EXPECT_TRUE(another);
    EXPECT_TRUE(still_running) << "f20 alone stopped the run";
    ASSERT_TRUE(stopped) << "shift+f20 did not stop the run";
    EXPECT_TRUE(logged("Stop key 'shift+f20' detected"));
    EXPECT_TRUE(logged("Stop key: SHIFT+F20"));
}

TEST(Win32Engine, KeysTheWindowInFrontCannotReceiveAreLoggedAndNotCounted) {
    using win32::FrontWindow;
    const DWORD own = win32::own_integrity_level().value_or(SECURITY_MANDATORY_MEDIUM_RID);
    auto window = [](FrontWindow::Kind kind, DWORD level, DWORD error) {
        FrontWindow w;
        w.kind = kind;
        w.level = level;
        w.error = error;
        w.title = "Game";
        w.program = "game.exe";
        return w;
    };
    // What the window in front is at each key-down of the run: an elevated
    // game, no window, a token closed to Morvane, then a window it reaches.
    const std::vector<FrontWindow> fronts = {
        window(FrontWindow::Kind::level, own + 0x1000, 0),
        FrontWindow{},
        window(FrontWindow::Kind::unreadable, 0, ERROR_ACCESS_DENIED),
        window(FrontWindow::Kind::level, own, 0),
    };
    std::mutex m;
    std::size_t reads = 0;
    std::vector<INPUT> sent;
    std::vector<std::string> logs;
    auto kb = std::make_shared<win32::Win32Keyboard>(
        [&](UINT count, INPUT* inputs) -> UINT {
            std::lock_guard lock(m);
            sent.insert(sent.end(), inputs, inputs + count);
            return count;
        },
        [&] {
            std::lock_guard lock(m);
            return fronts[std::min(reads++, fronts.size() - 1)];
        });
    MorvaneEngine engine(
        [&](const std::string& msg, LogLevel level) {
            // Without the "[hh:mm:ss] " the engine puts in front.
            const bool stamped = msg.size() > 11 && msg[0] == '[' && msg[9] == ']' && msg[10] == ' ';
            std::lock_guard lock(m);
            logs.push_back(std::string(to_text(level)) + ": " + (stamped ? msg.substr(11) : msg));
        },
        {}, {}, KeyboardFacility{kb, ""});
    RunSettings settings;
    settings.keys = {"f15"};
    settings.stop_key = "f20";
    settings.key_mode = KeyMode::press;
    settings.interval_fixed = 1;
    engine.start(settings);
    const bool pressed = testing::wait_until([&] { return engine.presses() >= 1; }, 20s);
    engine.stop();
    ASSERT_TRUE(testing::wait_until([&] { return !engine.is_running(); }, 5s));
    ASSERT_TRUE(pressed) << "no key was pressed once the window in front could receive it";

    std::lock_guard lock(m);
    EXPECT_EQ(engine.not_delivered(), 3);
    EXPECT_EQ(engine.presses(), static_cast<std::int64_t>(reads - 3));
    // Only the delivered presses went out, each a key-down and a key-up.
    ASSERT_EQ(sent.size(), 2 * (reads - 3));
    EXPECT_FALSE(sent[0].ki.dwFlags & KEYEVENTF_KEYUP);
    EXPECT_TRUE(sent[1].ki.dwFlags & KEYEVENTF_KEYUP);
    EXPECT_EQ(sent[0].ki.wVk, VK_F15);

    // The three refusals, each with its reason, in order, then the press.
    std::vector<std::string> keyed;
    for (const auto& l : logs)
        if (l.find("'f15'") != std::string::npos) keyed.push_back(l);
    ASSERT_GE(keyed.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(keyed[i], "warning: Key 'f15' not delivered: " + *win32::undelivered_reason(fronts[i], own));
    EXPECT_EQ(keyed[3].rfind("info: Pressed 'f15'", 0), 0u) << keyed[3];
    for (const auto& l : logs) EXPECT_EQ(l.find("error"), std::string::npos) << l;
}

// Runs the child program in `mode` and gives its exit code (-1 when it
// could not be started or did not end in time).
int run_child(const std::string& mode) {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self, n);
    dir.resize(dir.find_last_of(L"\\/") + 1);
    const std::wstring exe = dir + L"morvane_hold_child.exe";
    std::wstring cmd = L"\"" + exe + L"\" " + std::wstring(mode.begin(), mode.end());

    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    else TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

void release_f18() {
    INPUT up{};
    up.type = INPUT_KEYBOARD;
    up.ki.wVk = VK_F18;
    up.ki.wScan = 0x69;
    up.ki.dwFlags = KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP;
    SendInput(1, &up, sizeof up);
}

TEST(Win32Engine, KeysHeldWhenTheProgramEndsAreReleased) {
    // The children send to this window: another process's, at their level.
    testing::OwnWindow front;
    ASSERT_TRUE(front.ready());
    ASSERT_FALSE(async_down(VK_F18));

    // The check has teeth: a process killed without clean-up leaves its key
    // down in the system's key state.
    ASSERT_EQ(run_child("terminate"), 0);
    EXPECT_TRUE(async_down(VK_F18)) << "the system forgets keys of ended processes; this test proves nothing here";
    release_f18();
    ASSERT_FALSE(async_down(VK_F18));

    for (const char* mode : {"backend", "engine"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(run_child(mode), 0) << "the child never had f18 down";
        EXPECT_FALSE(async_down(VK_F18)) << "f18 stayed down after the program ended";
        release_f18();
    }
}

}  // namespace
}  // namespace morvane
