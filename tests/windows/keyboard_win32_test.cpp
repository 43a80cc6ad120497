// The Windows keyboard backend: the events it builds, what it does when
// Windows refuses them or the window in front cannot receive them, and real
// key events seen through the system's key state. Keys sent for real are
// f13 to f24, which no program reacts to, so the tests are safe on a real
// desktop too.

#include "engine/key_names.hpp"
#include "engine/win32/keyboard_win32.hpp"
#include "engine/morvane_engine.hpp"
#include "win_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morvane::win32 {
namespace {

using namespace std::chrono_literals;
using testing::async_down;

HKL us_layout() {
    static const HKL layout = LoadKeyboardLayoutW(L"00000409", 0);
    return layout;
}

// Every event the backend hands to SendInput, with a chosen answer.
struct FakeSend {
    std::vector<std::vector<INPUT>> calls;
    // How many events of a call are inserted; negative: all of them.
    int accept = -1;
    DWORD error = 0;

    SendInputFn fn() {
        return [this](UINT count, INPUT* inputs) -> UINT {
            calls.emplace_back(inputs, inputs + count);
            if (accept < 0) return count;
            SetLastError(error);
            return std::min<UINT>(count, static_cast<UINT>(accept));
        };
    }
};

using Kind = FrontWindow::Kind;

FrontWindow window_of(Kind kind, DWORD level, const char* title, const char* program, DWORD error = 0) {
    FrontWindow w;
    w.kind = kind;
    w.level = level;
    w.error = error;
    w.title = title;
    w.program = program;
    return w;
}

// A window of this process in front: every key can be received.
ForegroundReader own_window_in_front() {
    return [] { return window_of(Kind::own_process, 0, "Morvane", ""); };
}

struct KeyForm {
    const char* name;
    WORD vk;
    WORD scan;
    DWORD down_flags;  // dwFlags of the key-down
};

constexpr DWORD kScan = KEYEVENTF_SCANCODE;
constexpr DWORD kE0 = KEYEVENTF_SCANCODE | KEYEVENTF_EXTENDEDKEY;

// The E0 keys, beside keys with the same scan code and no E0 prefix, which
// must not get the extended flag.
const KeyForm kKeyForms[] = {
    {"up", VK_UP, 0x48, kE0},
    {"down", VK_DOWN, 0x50, kE0},
    {"left", VK_LEFT, 0x4B, kE0},
    {"right", VK_RIGHT, 0x4D, kE0},
    {"insert", VK_INSERT, 0x52, kE0},
    {"delete", VK_DELETE, 0x53, kE0},
    {"home", VK_HOME, 0x47, kE0},
    {"end", VK_END, 0x4F, kE0},
    {"page up", VK_PRIOR, 0x49, kE0},
    {"page down", VK_NEXT, 0x51, kE0},
    {"num enter", VK_RETURN, 0x1C, kE0},
    {"right ctrl", VK_RCONTROL, 0x1D, kE0},
    {"right alt", VK_RMENU, 0x38, kE0},
    {"right win", VK_RWIN, 0x5C, kE0},
    {"right shift", VK_RSHIFT, 0x36, kScan},  // not an E0 key
    {"num 8", VK_NUMPAD8, 0x48, kScan},
    {"num 0", VK_NUMPAD0, 0x52, kScan},
    {"num .", VK_DECIMAL, 0x53, kScan},
    {"enter", VK_RETURN, 0x1C, kScan},
    {"left ctrl", VK_LCONTROL, 0x1D, kScan},
    {"left alt", VK_LMENU, 0x38, kScan},
    {"f13", VK_F13, 0x64, kScan},
    // Print screen is E0 37, never the 0x54 that MapVirtualKey gives (that
    // is Alt+SysRq). Pause goes as a virtual key: its E1 1D 45 has no
    // scan-code form, and a plain 0x45 is num lock, an E0 key to Windows.
    {"print screen", VK_SNAPSHOT, 0x37, kE0},
    {"pause", VK_PAUSE, 0x45, 0},
    // Num lock's scan code with the extended flag reaches programs as VK
    // 0xFF, so it goes by virtual key as pause does.
    {"num lock", VK_NUMLOCK, 0x45, KEYEVENTF_EXTENDEDKEY},
};

TEST(Win32KeyEvents, ScanCodeAndExtendedFlagPerKey) {
    for (const auto& k : kKeyForms) {
        SCOPED_TRACE(k.name);
        const ResolvedKey r = resolve_key(k.name, us_layout());
        for (const bool down : {true, false}) {
            const std::vector<INPUT> in = key_inputs(r, down);
            ASSERT_EQ(in.size(), 1u);
            EXPECT_EQ(in[0].type, static_cast<DWORD>(INPUT_KEYBOARD));
            EXPECT_EQ(in[0].ki.wVk, k.vk);  // wine keeps its key state by wVk
            EXPECT_EQ(in[0].ki.wScan, k.scan);
            EXPECT_EQ(in[0].ki.dwFlags, down ? k.down_flags : (k.down_flags | KEYEVENTF_KEYUP));
        }
    }
}

// Wine sends wVk and ignores wScan, so no test that sends keys proves the
// scan codes; the system's layout tables can: every scan code of the table
// must map back to the key's virtual key on a US layout.
TEST(Win32KeyEvents, EveryScanCodeMapsBackToItsVirtualKey) {
    // Wine's US table, unlike Windows', drops the E0 prefix of right ctrl,
    // right alt and the keypad's slash, reads 0x37 as print screen, and has
    // no scan codes for F13 to F24: those are proven on Windows only.
    const std::set<std::string> wine_table_gaps = {"right ctrl", "right alt", "num /", "num *", "f13", "f14",
                                                   "f15",        "f16",       "f17",   "f18",   "f19", "f20",
                                                   "f21",        "f22",       "f23",   "f24"};
    const bool wine = testing::running_under_wine();
    int checked = 0;
    for (const KeyInfo& k : key_table()) {
        SCOPED_TRACE(std::string(k.name));
        const ResolvedKey r = resolve_key(k.name, us_layout());
        if (r.by_vk) continue;  // pause and num lock go by virtual key
        if (wine && wine_table_gaps.count(std::string(k.name))) continue;
        const UINT code = (r.extended ? 0xE000u : 0u) | r.scan;
        UINT vk = MapVirtualKeyExW(code, MAPVK_VSC_TO_VK_EX, us_layout());
        // The plain modifiers are sent as their left-hand keys.
        UINT expected = r.vk;
        if (expected == VK_SHIFT) expected = VK_LSHIFT;
        if (expected == VK_CONTROL) expected = VK_LCONTROL;
        if (expected == VK_MENU) expected = VK_LMENU;
        // The keypad's digits map to their Num Lock-off meaning; the scan
        // code is what a game reads.
        static const std::pair<UINT, UINT> kNumLockOff[] = {
            {VK_NUMPAD0, VK_INSERT}, {VK_NUMPAD1, VK_END},   {VK_NUMPAD2, VK_DOWN},  {VK_NUMPAD3, VK_NEXT},
            {VK_NUMPAD4, VK_LEFT},   {VK_NUMPAD5, VK_CLEAR}, {VK_NUMPAD6, VK_RIGHT}, {VK_NUMPAD7, VK_HOME},
            {VK_NUMPAD8, VK_UP},     {VK_NUMPAD9, VK_PRIOR}, {VK_DECIMAL, VK_DELETE},
        };
        for (const auto& [on, off] : kNumLockOff)
            if (expected == on && vk == off) vk = on;
        EXPECT_EQ(vk, expected) << "scan code 0x" << std::hex << code;
        ++checked;
    }
    EXPECT_GT(checked, 80);
}

TEST(Win32KeyEvents, CharactersGoThroughTheLayout) {
    // A table key the layout types without modifiers: the layout's key.
    const ResolvedKey a = resolve_key("A", us_layout());
    EXPECT_EQ(a.id, "a");
    EXPECT_EQ(a.vk, 'A');
    EXPECT_EQ(a.scan, 0x1E);
    EXPECT_EQ(a.modifiers, 0);

    // A character outside the table that needs shift: shift goes down
    // first and comes up last.
    const ResolvedKey bang = resolve_key("!", us_layout());
    EXPECT_EQ(bang.vk, '1');
    EXPECT_EQ(bang.scan, 0x02);
    EXPECT_EQ(bang.modifiers, kShift);
    const auto down = key_inputs(bang, true);
    const auto up = key_inputs(bang, false);
    ASSERT_EQ(down.size(), 2u);
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(down[0].ki.wVk, VK_LSHIFT);
    EXPECT_EQ(down[0].ki.wScan, 0x2A);
    EXPECT_EQ(down[1].ki.wVk, '1');
    EXPECT_EQ(up[0].ki.wVk, '1');
    EXPECT_EQ(up[1].ki.wVk, VK_LSHIFT);
    for (const auto& e : down) EXPECT_EQ(e.ki.dwFlags, kScan);
    for (const auto& e : up) EXPECT_EQ(e.ki.dwFlags, kScan | KEYEVENTF_KEYUP);

    // A character the layout has no key for.
    try {
        resolve_key("\xE2\x82\xAC\xE2\x82\xAC", us_layout());  // two characters: not a key at all
        ADD_FAILURE() << "two characters were accepted";
    } catch (const KeyboardError& e) {
        EXPECT_STREQ(e.what(), "Unknown key name: '\xE2\x82\xAC\xE2\x82\xAC'");
    }
    try {
        resolve_key("\xC3\xA9", us_layout());  // é
        ADD_FAILURE() << "a character missing from the layout was accepted";
    } catch (const KeyboardError& e) {
        EXPECT_STREQ(e.what(), "Key '\xC3\xA9' is not on the current keyboard layout");
    }
}

TEST(Win32Keyboard, UnknownNamesFailAndSendNothing) {
    FakeSend sent;
    Win32Keyboard kb(sent.fn(), own_window_in_front());
    for (const std::string name : {"notakey", "f25", "ctrl+a", "", "page  up", "\t"}) {
        SCOPED_TRACE(name);
        const std::string message = "Unknown key name: '" + name + "'";
        try {
            kb.press_key(name);
            ADD_FAILURE() << "press_key accepted it";
        } catch (const KeyboardError& e) {
            EXPECT_EQ(e.what(), message);
        }
        try {
            kb.release_key(name);
            ADD_FAILURE() << "release_key accepted it";
        } catch (const KeyboardError& e) {
            EXPECT_EQ(e.what(), message);
        }
        try {
            (void)kb.is_key_down(name);
            ADD_FAILURE() << "is_key_down accepted it";
        } catch (const KeyboardError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    EXPECT_TRUE(sent.calls.empty());
}

TEST(Win32Keyboard, RefusedEventsFailWithTheLikelyCause) {
    FakeSend sent;
    sent.accept = 0;
    sent.error = ERROR_ACCESS_DENIED;
    Win32Keyboard kb(sent.fn(), own_window_in_front());
    try {
        kb.press_key("f13");
        ADD_FAILURE() << "a refused key-down passed for sent";
    } catch (const KeyboardError& e) {
        const std::string msg = e.what();
        EXPECT_EQ(msg.rfind("Windows refused the key 'f13': the window in front may run as administrator, "
                            "or a secure screen is shown",
                            0),
                  0u)
            << msg;
        EXPECT_NE(msg.find("accepted 0 of 1 key events, error 5"), std::string::npos) << msg;
    }
    // The refused key is not held, so nothing is released for it later.
    kb.release_all();
    EXPECT_EQ(sent.calls.size(), 1u);

    // Only the shift of "!" went in: it is taken back at once.
    sent.calls.clear();
    sent.accept = 1;
    EXPECT_THROW(kb.press_key("!"), KeyboardError);
    ASSERT_EQ(sent.calls.size(), 2u);
    ASSERT_EQ(sent.calls[1].size(), 1u);
    EXPECT_EQ(sent.calls[1][0].ki.wVk, VK_LSHIFT);
    EXPECT_TRUE(sent.calls[1][0].ki.dwFlags & KEYEVENTF_KEYUP);
}

constexpr DWORD kLow = SECURITY_MANDATORY_LOW_RID;
constexpr DWORD kMedium = SECURITY_MANDATORY_MEDIUM_RID;
constexpr DWORD kHigh = SECURITY_MANDATORY_HIGH_RID;
constexpr DWORD kSystem = SECURITY_MANDATORY_SYSTEM_RID;

TEST(Win32FrontWindow, KeysAreRefusedOnlyForWindowsThatCannotReceiveThem) {
    const std::string no_focus =
        "no window has the keyboard focus (a secure screen such as the lock screen or a UAC prompt may be shown)";
    struct Case {
        const char* what;
        DWORD own;
        FrontWindow front;
        std::optional<std::string> reason;  // nothing: the key is sent
    };
    const Case cases[] = {
        // A window of this process, whatever its level reads as.
        {"own window", kMedium, window_of(Kind::own_process, kSystem, "Morvane", ""), std::nullopt},
        {"same level", kMedium, window_of(Kind::level, kMedium, "Notes", "notepad.exe"), std::nullopt},
        {"same high level", kHigh, window_of(Kind::level, kHigh, "Game", "game.exe"), std::nullopt},
        {"lower level", kHigh, window_of(Kind::level, kMedium, "Notes", "notepad.exe"), std::nullopt},
        {"lower level, low", kMedium, window_of(Kind::level, kLow, "Page", "browser.exe"), std::nullopt},
        {"elevated game", kMedium, window_of(Kind::level, kHigh, "Game", "game.exe"),
         "the window in front (\"Game\" of game.exe) runs as administrator; run Morvane as administrator to send "
         "keys to it"},
        {"elevated, untitled", kMedium, window_of(Kind::level, kHigh, "", "game.exe"),
         "the window in front (untitled, of game.exe) runs as administrator; run Morvane as administrator to send "
         "keys to it"},
        {"system window, Morvane elevated", kHigh, window_of(Kind::level, kSystem, "Sign in", "LogonUI.exe"),
         "the window in front (\"Sign in\" of LogonUI.exe) runs as part of the system (integrity level system); "
         "Windows does not let Morvane send keys to it"},
        {"system window, no program name", kMedium, window_of(Kind::level, kSystem, "Setup", ""),
         "the window in front (\"Setup\") runs as part of the system (integrity level system); Windows does not let "
         "Morvane send keys to it"},
        {"Morvane sandboxed", kLow, window_of(Kind::level, kMedium, "Notes", "notepad.exe"),
         "the window in front (\"Notes\" of notepad.exe) runs at a higher integrity level (medium) than Morvane "
         "(low); start Morvane normally, not from a sandbox, to send keys to it"},
        {"medium plus", kMedium, window_of(Kind::level, kMediumPlusLevel, "Tool", "tool.exe"),
         "the window in front (\"Tool\" of tool.exe) runs at a higher integrity level (medium plus) than Morvane "
         "(medium); Windows does not let Morvane send keys to it"},
        {"token closed to Morvane", kMedium, window_of(Kind::unreadable, 0, "Game", "game.exe", ERROR_ACCESS_DENIED),
         "the window in front (\"Game\" of game.exe) may run as administrator: Morvane could not read its rights "
         "(access denied); run Morvane as administrator to send keys to it"},
        {"process closed to Morvane", kMedium, window_of(Kind::unreadable, 0, "", "", ERROR_INVALID_PARAMETER),
         "the window in front may run as administrator: Morvane could not read its rights (error 87); run Morvane "
         "as administrator to send keys to it"},
        {"token closed to elevated Morvane", kHigh,
         window_of(Kind::unreadable, 0, "Shield", "", ERROR_ACCESS_DENIED),
         "the window in front (\"Shield\") may belong to the system or to a protected program: Morvane could not "
         "read its rights (access denied) even as administrator, so keys are not sent to it"},
        {"no window, Morvane medium", kMedium, FrontWindow{}, no_focus},
        {"no window, Morvane elevated", kHigh, FrontWindow{}, no_focus},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(undelivered_reason(c.front, c.own), c.reason);
    }
}

// Every key-down the backend sends asks the reader first; key-ups never do.
struct FakeFront {
    FrontWindow now;
    int reads = 0;

    ForegroundReader fn() {
        return [this] {
            ++reads;
            return now;
        };
    }
};

TEST(Win32Keyboard, KeyDownIsSentOnlyWhenTheWindowInFrontCanReceiveIt) {
    // Levels are relative to the test's own (wine gives every program high).
    const std::optional<DWORD> own = own_integrity_level();
    ASSERT_TRUE(own.has_value()) << "the test's own integrity level cannot be read";
    struct Case {
        const char* what;
        FrontWindow front;
        bool sent;
    };
    const Case cases[] = {
        {"same level", window_of(Kind::level, *own, "Game", "game.exe"), true},
        {"lower level", window_of(Kind::level, *own - 0x1000, "Page", "browser.exe"), true},
        {"own window", window_of(Kind::own_process, 0, "Morvane", ""), true},
        {"higher level", window_of(Kind::level, *own + 0x1000, "Game", "game.exe"), false},
        {"no window", FrontWindow{}, false},
        {"unreadable token", window_of(Kind::unreadable, 0, "Game", "game.exe", ERROR_ACCESS_DENIED), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSend sent;
        FakeFront front;
        front.now = c.front;
        Win32Keyboard kb(sent.fn(), front.fn());
        for (const char* key : {"f13", "!"}) {  // "!" goes with shift: nothing of it may go out
            SCOPED_TRACE(key);
            sent.calls.clear();
            front.reads = 0;
            if (c.sent) {
                kb.press_key(key);
                ASSERT_EQ(sent.calls.size(), 1u);
                EXPECT_FALSE(sent.calls[0].back().ki.dwFlags & KEYEVENTF_KEYUP);
            } else {
                try {
                    kb.press_key(key);
                    ADD_FAILURE() << "the key-down was sent";
                } catch (const KeyNotDelivered& e) {
                    EXPECT_EQ(std::string(e.what()), undelivered_reason(c.front, *own).value_or("(sent)"));
                    if (!c.front.title.empty()) {
                        EXPECT_NE(std::string(e.what()).find(c.front.title), std::string::npos) << e.what();
                    }
                }
                EXPECT_TRUE(sent.calls.empty()) << "events went out for a key that was not delivered";
            }
            EXPECT_EQ(front.reads, 1);
            // The key-up goes out either way, without asking.
            kb.release_key(key);
            EXPECT_EQ(front.reads, 1) << "a key-up asked about the window in front";
            ASSERT_FALSE(sent.calls.empty());
            for (const auto& e : sent.calls.back()) EXPECT_TRUE(e.ki.dwFlags & KEYEVENTF_KEYUP);
        }
        // A refused key is not held: nothing is left to release.
        sent.calls.clear();
        kb.release_all();
        EXPECT_TRUE(sent.calls.empty());
    }
}

TEST(Win32Keyboard, KeysHeldBeforeTheFrontChangedAreStillReleased) {
    const DWORD own = own_integrity_level().value_or(kMedium);
    FakeSend sent;
    FakeFront front;
    front.now = window_of(Kind::level, own, "Game", "game.exe");
    Win32Keyboard kb(sent.fn(), front.fn());
    kb.press_key("f13");
    kb.press_key("f14");
    // An elevated window comes to the front, then no window at all: new
    // key-downs are refused, but the held keys still come up.
    front.now = window_of(Kind::level, own + 0x1000, "Admin", "admin.exe");
    EXPECT_THROW(kb.press_key("f15"), KeyNotDelivered);
    front.now = FrontWindow{};
    EXPECT_THROW(kb.press_key("f15"), KeyNotDelivered);
    sent.calls.clear();
    kb.release_key("f13");
    kb.release_all();
    std::vector<WORD> released;
    for (const auto& call : sent.calls)
        for (const auto& e : call) {
            EXPECT_TRUE(e.ki.dwFlags & KEYEVENTF_KEYUP);
            released.push_back(e.ki.wVk);
        }
    EXPECT_EQ(released, (std::vector<WORD>{VK_F13, VK_F14}));
    EXPECT_EQ(front.reads, 4);

    // The reader is asked afresh for every key-down: once the window can
    // receive keys again, they go out.
    front.now = window_of(Kind::level, own, "Game", "game.exe");
    sent.calls.clear();
    kb.press_key("f15");
    EXPECT_EQ(sent.calls.size(), 1u);
    kb.release_all();
}

// The system's own reading, for windows that wine does have: this process's
// and another process's. Wine has no integrity levels to tell apart (every
// program gets the same), no UIPI and no secure desktop, so the refusals
// themselves are proven through the reader above only.
TEST(Win32FrontWindow, SystemReaderReadsRealWindows) {
    const std::optional<DWORD> own = own_integrity_level();
    ASSERT_TRUE(own.has_value());
    std::printf("figure: own integrity level 0x%lx (%s)\n", static_cast<unsigned long>(*own),
                integrity_name(*own).c_str());
    EXPECT_GE(*own, static_cast<DWORD>(SECURITY_MANDATORY_UNTRUSTED_RID));
    EXPECT_LE(*own, static_cast<DWORD>(SECURITY_MANDATORY_PROTECTED_PROCESS_RID));

    // A window of the test's own.
    HWND gone = nullptr;
    {
        testing::OwnWindow mine(L"Morvane reader test \u00e9");
        ASSERT_NE(mine.hwnd(), nullptr);
        const FrontWindow read = read_window(mine.hwnd());
        EXPECT_EQ(read.kind, Kind::own_process);
        EXPECT_EQ(read.title, "Morvane reader test \xC3\xA9");
        if (mine.take_front()) {
            EXPECT_EQ(read_foreground_window().kind, Kind::own_process);
            Win32Keyboard kb;  // the system's reader
            kb.press_key("f19");
            EXPECT_TRUE(async_down(VK_F19));
            kb.release_key("f19");
            EXPECT_FALSE(async_down(VK_F19));
        } else {
            EXPECT_FALSE(testing::running_under_wine()) << "the test's window could not come to the front";
        }
        gone = mine.hwnd();
    }
    // No window, and a window that has closed since.
    EXPECT_EQ(read_window(nullptr).kind, Kind::none);
    EXPECT_EQ(read_window(gone).kind, Kind::none);
    EXPECT_EQ(undelivered_reason(read_window(gone), *own).value_or("").rfind("no window has the keyboard focus", 0),
              0u);

    // A window of another process, started by the test: same user, same
    // level, so its token is open to us.
    testing::ChildProcess child(L"morvane_hold_child.exe", L"window");
    ASSERT_TRUE(child.started());
    const HWND theirs = testing::find_window_of(child.id(), L"Morvane child window \u00e9", 30s);
    ASSERT_NE(theirs, nullptr) << "the child's window did not appear";
    const FrontWindow read = read_window(theirs);
    EXPECT_EQ(read.kind, Kind::level) << "error " << read.error;
    EXPECT_EQ(read.level, *own);
    EXPECT_EQ(read.title, "Morvane child window \xC3\xA9");
    EXPECT_EQ(read.program, "morvane_hold_child.exe");
    EXPECT_EQ(undelivered_reason(read, *own), std::nullopt);

    // With that window in front, the system's reader lets keys through.
    if (testing::bring_to_front(theirs)) {
        EXPECT_EQ(read_foreground_window().kind, Kind::level);
        Win32Keyboard kb;
        kb.press_key("f19");
        EXPECT_TRUE(async_down(VK_F19));
        kb.release_key("f19");
        EXPECT_FALSE(async_down(VK_F19));
    } else {
        EXPECT_FALSE(testing::running_under_wine()) << "the child's window could not come to the front";
    }
    PostMessageW(theirs, WM_CLOSE, 0, 0);
    EXPECT_EQ(child.wait(10s), std::optional<DWORD>(0));
}

TEST(Win32Keyboard, HeldKeysAreReleasedOnceAndAfterClose) {
    FakeSend sent;
    Win32Keyboard kb(sent.fn(), own_window_in_front());
    kb.press_key("F13");  // case does not matter: the same key as "f13"
    kb.press_key("f14");
    kb.press_key("!");
    kb.release_key("f13");
    sent.calls.clear();

    kb.release_all();
    std::vector<WORD> released;
    for (const auto& call : sent.calls)
        for (const auto& e : call) {
            EXPECT_TRUE(e.ki.dwFlags & KEYEVENTF_KEYUP);
            released.push_back(e.ki.wVk);
        }
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<WORD>{'1', VK_F14, VK_LSHIFT}));  // sorted

    sent.calls.clear();
    kb.release_all();
    EXPECT_TRUE(sent.calls.empty()) << "keys released twice";

    // What the exit hook does: release, then refuse new key-downs.
    kb.press_key("f15");
    kb.close();
    ASSERT_EQ(sent.calls.size(), 2u);
    EXPECT_TRUE(sent.calls[1][0].ki.dwFlags & KEYEVENTF_KEYUP);
    EXPECT_THROW(kb.press_key("f15"), KeyboardError);
}

// A combination through the engine: one SendInput call per key, the
// modifiers down first and every key up in reverse, each with its own scan
// code and flags; a key-down the window in front cannot take lets go of the
// modifiers already down.
TEST(Win32Keyboard, CombinationsGoDownInOrderAndComeUpInReverse) {
    struct Event {
        WORD vk;
        WORD scan;
        DWORD flags;
        bool operator==(const Event&) const = default;
    };
    const auto up = [](Event e) {
        e.flags |= KEYEVENTF_KEYUP;
        return e;
    };
    // Letters go where the layout in front has them (0x2E, 0x1E, 0x20 on a US one).
    const auto letter = [](WORD vk) {
        return Event{vk, static_cast<WORD>(MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC, foreground_layout())), kScan};
    };
    const Event ctrl{VK_CONTROL, 0x1D, kScan}, shift{VK_SHIFT, 0x2A, kScan}, alt{VK_MENU, 0x38, kScan},
        left_ctrl{VK_LCONTROL, 0x1D, kScan}, win{VK_LWIN, 0x5B, kE0}, c = letter('C'), a = letter('A'),
        d = letter('D'), esc{VK_ESCAPE, 0x01, kScan}, tab{VK_TAB, 0x0F, kScan}, f5{VK_F5, 0x3F, kScan},
        num_plus{VK_ADD, 0x4E, kScan};
    struct Case {
        const char* chord;
        KeyMode mode;
        std::vector<Event> down;  // in order; they come up in reverse
    };
    const Case cases[] = {
        {"ctrl+c", KeyMode::press, {ctrl, c}},
        {"shift+a", KeyMode::hold, {shift, a}},
        {"ctrl+shift+esc", KeyMode::press, {ctrl, shift, esc}},
        {"alt+tab", KeyMode::press, {alt, tab}},
        {"win+d", KeyMode::press, {win, d}},
        {"left ctrl+f5", KeyMode::press, {left_ctrl, f5}},
        {"ctrl+num +", KeyMode::press, {ctrl, num_plus}},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.chord);
        FakeSend sent;
        auto kb = std::make_shared<Win32Keyboard>(sent.fn(), own_window_in_front());
        MorvaneEngine engine({}, {}, {}, KeyboardFacility{kb, ""});
        RunSettings settings;
        settings.key_mode = cs.mode;
        settings.hold_duration_ms = 100;
        engine.trigger_key_once(cs.chord, settings);
        std::vector<Event> want = cs.down;
        for (auto it = cs.down.rbegin(); it != cs.down.rend(); ++it) want.push_back(up(*it));
        std::vector<Event> got;
        for (const auto& call : sent.calls) {
            EXPECT_EQ(call.size(), 1u) << "one key per SendInput call";
            for (const INPUT& in : call) got.push_back({in.ki.wVk, in.ki.wScan, in.ki.dwFlags});
        }
        EXPECT_EQ(got, want);
        sent.calls.clear();
        kb->release_all();
        EXPECT_TRUE(sent.calls.empty()) << "a key of the combination was still held";
    }

    // The window in front changes to one that cannot take keys after ctrl went down.
    FakeSend sent;
    int reads = 0;
    auto kb = std::make_shared<Win32Keyboard>(sent.fn(), [&reads] {
        return reads++ == 0 ? window_of(Kind::own_process, 0, "Morvane", "")
                            : window_of(Kind::level, kSystem, "Sign in", "LogonUI.exe");
    });
    MorvaneEngine engine({}, {}, {}, KeyboardFacility{kb, ""});
    EXPECT_THROW(engine.trigger_key_once("ctrl+c", RunSettings{}), KeyNotDelivered);
    std::vector<Event> got;
    for (const auto& call : sent.calls)
        for (const INPUT& in : call) got.push_back({in.ki.wVk, in.ki.wScan, in.ki.dwFlags});
    EXPECT_EQ(got, (std::vector<Event>{ctrl, up(ctrl)}));
}

// The keys a run could not press, found before it without sending any: a
// character beyond what one key of any layout types, a name nobody knows,
// and what is no combination.
TEST(Win32Keyboard, KeysItCannotPressAreNamedBeforeARun) {
    FakeSend sent;
    auto kb = std::make_shared<Win32Keyboard>(sent.fn(), own_window_in_front());
    MorvaneEngine engine({}, {}, {}, KeyboardFacility{kb, ""});
    const std::vector<UnpressableKey> got =
        engine.unpressable_keys({"ctrl+c", "\xF0\x9F\x98\x80", "ctrl+nosuchkey", "a+b", "win+d", "f24"});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (UnpressableKey{"\xF0\x9F\x98\x80", "Key '\xF0\x9F\x98\x80' is not on the current keyboard layout"}));
    EXPECT_EQ(got[1], (UnpressableKey{"ctrl+nosuchkey", "Unknown key name: 'nosuchkey'"}));
    EXPECT_EQ(got[2].key, "a+b");
    EXPECT_TRUE(sent.calls.empty());
}

TEST(Win32Keyboard, TapAndHoldAreSeenDownThenUp) {
    testing::OwnWindow front;
    ASSERT_TRUE(front.ready());
    auto kb = std::make_shared<Win32Keyboard>();
    ASSERT_FALSE(async_down(VK_F13));
    kb->press_key("f13");
    EXPECT_TRUE(async_down(VK_F13));
    EXPECT_TRUE(kb->is_key_down("f13"));
    kb->release_key("f13");
    EXPECT_FALSE(async_down(VK_F13));
    EXPECT_FALSE(kb->is_key_down("f13"));

    // The same through the engine's key action. The system's key state is
    // read right after each SendInput, in the sending thread: a thread
    // polling it could miss a 30 ms tap on a busy machine. The time between
    // key-down and key-up is taken from the system's own time stamps, which
    // a busy test machine cannot skew.
    struct StateAfterSend {
        DWORD vk;
        bool key_up;      // the event sent was a key-up
        bool async_down;  // GetAsyncKeyState right after it went in
    };
    std::mutex m;
    std::vector<StateAfterSend> states;
    auto watched = std::make_shared<Win32Keyboard>([&](UINT count, INPUT* inputs) {
        const UINT sent = SendInput(count, inputs, static_cast<int>(sizeof(INPUT)));
        std::lock_guard lock(m);
        for (UINT i = 0; i < sent; ++i)
            states.push_back({inputs[i].ki.wVk, (inputs[i].ki.dwFlags & KEYEVENTF_KEYUP) != 0,
                              async_down(inputs[i].ki.wVk)});
        return sent;
    });
    testing::KeyRecorder recorder;
    ASSERT_TRUE(recorder.hooked());
    MorvaneEngine engine({}, {}, {}, KeyboardFacility{watched, ""});
    struct Case {
        const char* mode;
        const char* key;
        int vk;
        DWORD at_least_ms;  // loose: only a key-up sent far too early fails
    };
    for (const Case c : {Case{"press", "f16", VK_F16, 10}, Case{"hold", "f17", VK_F17, 200}}) {
        SCOPED_TRACE(c.mode);
        RunSettings settings;
        settings.key_mode = key_mode_named(c.mode).value();
        settings.hold_duration_ms = 300;
        settings.hold_jitter_pct = 0;
        {
            std::lock_guard lock(m);
            states.clear();
        }
        engine.trigger_key_once(c.key, settings);
        {
            std::lock_guard lock(m);
            ASSERT_EQ(states.size(), 2u);
            EXPECT_EQ(states[0].vk, static_cast<DWORD>(c.vk));
            EXPECT_FALSE(states[0].key_up);
            EXPECT_TRUE(states[0].async_down) << "GetAsyncKeyState did not see the key down";
            EXPECT_EQ(states[1].vk, static_cast<DWORD>(c.vk));
            EXPECT_TRUE(states[1].key_up);
            EXPECT_FALSE(states[1].async_down) << "GetAsyncKeyState still saw the key down after its key-up";
        }
        EXPECT_FALSE(async_down(c.vk));
        ASSERT_TRUE(recorder.wait_for(
            [&](const auto& events) {
                return std::count_if(events.begin(), events.end(),
                                     [&](const auto& e) { return e.vk == static_cast<DWORD>(c.vk); }) >= 2;
            },
            2s));
        const auto seen = recorder.events_for(static_cast<DWORD>(c.vk));
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_TRUE(seen[0].down);
        EXPECT_FALSE(seen[1].down);
        EXPECT_GE(seen[1].time - seen[0].time, c.at_least_ms);
    }
}

TEST(Win32Keyboard, StopKeyHeldByAnotherThreadIsSeen) {
    testing::OwnWindow front;
    ASSERT_TRUE(front.ready());
    auto kb = std::make_shared<Win32Keyboard>();
    ASSERT_FALSE(kb->is_key_down("f14"));
    std::atomic<bool> let_go{false};
    std::thread holder([&] {
        kb->press_key("f14");
        while (!let_go) std::this_thread::sleep_for(1ms);
        kb->release_key("f14");
    });
    const bool seen = testing::wait_until([&] { return kb->is_key_down("f14"); }, 5s);
    let_go = true;
    holder.join();
    EXPECT_TRUE(seen) << "a key held by another thread was not seen down";
    EXPECT_FALSE(kb->is_key_down("f14"));
}

TEST(Win32Keyboard, SystemReceivesScanCodesAndExtendedFlag) {
    // Sends arrows, Windows keys and print screen for real: only where
    // nobody's desktop receives them.
    if (!testing::running_under_wine()) GTEST_SKIP() << "sends arrows and Windows keys; runs under wine only";
    testing::OwnWindow front;
    ASSERT_TRUE(front.ready());
    testing::KeyRecorder recorder;
    ASSERT_TRUE(recorder.hooked());
    Win32Keyboard kb;
    for (const auto& k : kKeyForms) {
        SCOPED_TRACE(k.name);
        kb.press_key(k.name);
        kb.release_key(k.name);
        ASSERT_TRUE(recorder.wait_for(
            [&](const auto& events) {
                return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.vk == k.vk; }) >= 2;
            },
            2s));
        const auto seen = recorder.events_for(k.vk);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_TRUE(seen[0].down);
        EXPECT_FALSE(seen[1].down);
        for (const auto& e : seen) {
            EXPECT_EQ(e.scan, k.scan);
            EXPECT_EQ(e.extended, (k.down_flags & KEYEVENTF_EXTENDEDKEY) != 0);
        }
        recorder.clear();  // enter and num enter share a VK
    }
}

}  // namespace
}  // namespace morvane::win32
