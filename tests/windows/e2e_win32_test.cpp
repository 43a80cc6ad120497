// morvane.exe end to end on Windows (or wine): a fresh settings folder, an
// auto-start profile pressing keys into a focused window of the test's own,
// the stop key ending the run, the window closing; and the installer put
// through install, start and uninstall.

#include "support/temp_appdata.hpp"
#include "support/wine.hpp"
#include "win_test_support.hpp"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvane::testing::TempAppData;
using morvane::testing::wait_until;

namespace {

const wchar_t kTitle[] = L"Morvane \u2014 Brenholt";

// A path CMake gave, as the system takes it: under wine the build's Unix
// paths live on drive Z:.
fs::path native(const char* cmake_path) {
    std::string p = cmake_path;
    if (!p.empty() && p[0] == '/') p = "Z:" + p;
    return fs::u8path(p);
}

fs::path known_folder(REFKNOWNFOLDERID id) {
    PWSTR raw = nullptr;
    fs::path out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &raw))) out = raw;
    CoTaskMemFree(raw);
    return out;
}

bool all_line_ends_crlf(const std::string& bytes) {
    for (std::size_t i = bytes.find('\n'); i != std::string::npos; i = bytes.find('\n', i + 1))
        if (i == 0 || bytes[i - 1] != '\r') return false;
    return bytes.find('\n') != std::string::npos;
}

// A program started by the test; killed if the test ends before it does.
class Process {
public:
    explicit Process(const fs::path& exe, const std::wstring& args = L"") {
        std::wstring cmd = L"\"" + exe.wstring() + L"\"" + (args.empty() ? L"" : L" " + args);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        _ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &_pi);
    }
    ~Process() {
        if (!_ok) return;
        if (WaitForSingleObject(_pi.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(_pi.hProcess, 99);
        CloseHandle(_pi.hThread);
        CloseHandle(_pi.hProcess);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    bool started() const { return _ok; }
    DWORD id() const { return _pi.dwProcessId; }
    // The exit code, or nothing when it did not end in time.
    std::optional<DWORD> wait(std::chrono::milliseconds timeout) {
        if (WaitForSingleObject(_pi.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return {};
        DWORD code = 0;
        GetExitCodeProcess(_pi.hProcess, &code);
        return code;
    }

private:
    PROCESS_INFORMATION _pi{};
    bool _ok = false;
};

// The main window of process `pid`, found by its title.
HWND find_window_of(DWORD pid, std::chrono::milliseconds timeout) {
    HWND found = nullptr;
    wait_until(
        [&] {
            for (HWND h = FindWindowW(nullptr, kTitle); h; h = FindWindowExW(nullptr, h, nullptr, kTitle)) {
                DWORD owner = 0;
                GetWindowThreadProcessId(h, &owner);
                if (owner == pid && IsWindowVisible(h)) found = h;
            }
            return found != nullptr;
        },
        timeout);
    return found;
}

struct KeyMessage {
    UINT vk;
    UINT scan;
    bool down;
    LONG time;  // the message's time stamp, in milliseconds
};

// A plain Win32 window that records the key messages it receives, as the
// application a user points Morvane at would. Runs its own message loop.
class RecorderWindow {
public:
    RecorderWindow() {
        _thread = std::thread([this] { loop(); });
        std::unique_lock lock(_m);
        _cv.wait(lock, [this] { return _hwnd != nullptr || _failed; });
    }
    ~RecorderWindow() {
        if (_hwnd) PostMessageW(_hwnd, WM_CLOSE, 0, 0);
        _thread.join();
    }
    HWND hwnd() const { return _hwnd; }
    bool focus() {
        return wait_until(
            [&] {
                SetForegroundWindow(_hwnd);
                return GetForegroundWindow() == _hwnd;
            },
            5s);
    }
    std::vector<KeyMessage> messages() {
        std::lock_guard lock(_m);
        return _messages;
    }
    // The messages other than those of `vk`.
    std::vector<KeyMessage> messages_without(UINT vk) {
        std::vector<KeyMessage> out;
        for (const auto& m : messages())
            if (m.vk != vk) out.push_back(m);
        return out;
    }

private:
    static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
        auto* self = reinterpret_cast<RecorderWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
        if (self && (msg == WM_KEYDOWN || msg == WM_KEYUP || msg == WM_SYSKEYDOWN || msg == WM_SYSKEYUP)) {
            std::lock_guard lock(self->_m);
            self->_messages.push_back({static_cast<UINT>(w), static_cast<UINT>((l >> 16) & 0xFF),
                                       msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN, GetMessageTime()});
            return 0;
        }
        if (msg == WM_DESTROY) PostQuitMessage(0);
        return DefWindowProcW(h, msg, w, l);
    }
    void loop() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"MorvaneTestRecorder";
        RegisterClassW(&wc);
        HWND h = CreateWindowExW(0, wc.lpszClassName, L"Recorder", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400,
                                 300, nullptr, nullptr, wc.hInstance, nullptr);
        if (h) SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        {
            std::lock_guard lock(_m);
            _hwnd = h;
            _failed = h == nullptr;
        }
        _cv.notify_all();
        MSG msg;
        while (h && GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    std::thread _thread;
    std::mutex _m;
    std::condition_variable _cv;
    HWND _hwnd = nullptr;
    bool _failed = false;
    std::vector<KeyMessage> _messages;
};

void send_key(WORD vk, bool down) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    in.ki.dwFlags = KEYEVENTF_SCANCODE | (down ? 0 : KEYEVENTF_KEYUP);
    SendInput(1, &in, sizeof in);
}

const char kRunProfile[] = R"({
  "active": "Run",
  "profiles": {
    "Default": {"name": "Default", "keys": ["e"]},
    "Run": {
      "name": "Run",
      "keys": ["a", "s", "d"],
      "stop_key": "f12",
      "key_mode": "press",
      "interval_mode": "fixed",
      "interval_fixed": 1,
      "auto_start": true
    }
  }
})";

TEST(Win32Program, FreshInstallWritesTheDefaultFileAndClosesCleanly) {
    TempAppData appdata;
    Process app(native(MORVANE_EXE));
    ASSERT_TRUE(app.started());
    const HWND w = find_window_of(app.id(), 30s);
    ASSERT_NE(w, nullptr) << "no Morvane window appeared";
    ASSERT_TRUE(wait_until([&] { return fs::exists(appdata.file()); }, 10s));
    const std::string bytes = appdata.file_bytes();
    EXPECT_EQ(bytes.size(), 455u);
    EXPECT_TRUE(all_line_ends_crlf(bytes));
    EXPECT_EQ(bytes.rfind("{\r\n  \"active\": \"Default\",\r\n", 0), 0u);

    PostMessageW(w, WM_CLOSE, 0, 0);
    EXPECT_EQ(app.wait(10s), std::optional<DWORD>(0));
}

// Wine hands its fonts over from the host through fontconfig; the tests
// normally leave colour-bitmap fonts out (scripts/windows/wine-env.sh). With
// the host's whole font list, Noto Color Emoji included, the window must
// still open and stay up: Qt's font engine once crashed on such a font.
TEST(Win32Program, OpensWithAColourBitmapFontInstalled) {
    if (!morvane::testing::running_under_wine()) GTEST_SKIP() << "wine only: Windows has its own fonts";
    if (!fs::exists("Z:/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf") || !fs::exists("Z:/etc/fonts/fonts.conf"))
        GTEST_SKIP() << "the host has no Noto Color Emoji (fonts-noto-color-emoji)";
    TempAppData appdata;
    wchar_t saved[4096] = L"";
    const bool had = GetEnvironmentVariableW(L"FONTCONFIG_FILE", saved, 4096) > 0;
    SetEnvironmentVariableW(L"FONTCONFIG_FILE", L"/etc/fonts/fonts.conf");
    Process app(native(MORVANE_EXE));
    SetEnvironmentVariableW(L"FONTCONFIG_FILE", had ? saved : nullptr);
    ASSERT_TRUE(app.started());
    const HWND w = find_window_of(app.id(), 30s);
    ASSERT_NE(w, nullptr) << "no Morvane window appeared";
    // Painting with the emoji of the buttons and the log's notices.
    std::this_thread::sleep_for(3s);
    ASSERT_FALSE(app.wait(0ms)) << "Morvane ended by itself";
    PostMessageW(w, WM_CLOSE, 0, 0);
    EXPECT_EQ(app.wait(10s), std::optional<DWORD>(0));
}

TEST(Win32Program, AutoStartPressesKeysInOrderUntilTheStopKey) {
    TempAppData appdata;
    appdata.put_file(kRunProfile);

    RecorderWindow target;
    ASSERT_NE(target.hwnd(), nullptr);
    const auto launched = std::chrono::steady_clock::now();
    Process app(native(MORVANE_EXE));
    ASSERT_TRUE(app.started());
    const HWND w = find_window_of(app.id(), 30s);
    ASSERT_NE(w, nullptr) << "no Morvane window appeared";
    // Figures for the README, not limits.
    std::printf("figure: start to window %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - launched)
                                           .count()));
    // The run starts about a second after the window, and its first key one
    // interval later: time to put the target in front, as a user would.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(target.focus()) << "the recorder window could not take the focus";

    ASSERT_TRUE(wait_until([&] { return target.messages().size() >= 8; }, 10s))
        << "only " << target.messages().size() << " key messages arrived";
    send_key(VK_F12, true);
    std::this_thread::sleep_for(300ms);
    send_key(VK_F12, false);
    std::this_thread::sleep_for(200ms);
    const std::size_t at_stop = target.messages_without(VK_F12).size();
    std::this_thread::sleep_for(2500ms);
    const std::vector<KeyMessage> keys = target.messages_without(VK_F12);
    EXPECT_EQ(keys.size(), at_stop) << "keys still came after the stop key";
    for (const auto& m : target.messages())
        if (m.vk == VK_F12 && m.down && !keys.empty()) {
            std::printf("figure: stop key down to last key %ld ms\n", static_cast<long>(keys.back().time - m.time));
            break;
        }

    // a, s, d, a, ...: one tap each, about 30 ms long, one interval apart.
    // The first taps may have reached Morvane's own window before the
    // recorder took the focus: the cycle is checked from the first one seen.
    const UINT vks[] = {'A', 'S', 'D'};
    const UINT scans[] = {0x1E, 0x1F, 0x20};
    ASSERT_GE(keys.size(), 8u);
    ASSERT_EQ(keys.size() % 2, 0u);
    const auto first = std::find(std::begin(vks), std::end(vks), keys[0].vk);
    ASSERT_NE(first, std::end(vks)) << "unexpected key " << keys[0].vk;
    const std::size_t offset = static_cast<std::size_t>(first - std::begin(vks));
    for (std::size_t i = 0; i < keys.size(); i += 2) {
        SCOPED_TRACE("tap " + std::to_string(i / 2));
        const KeyMessage& down = keys[i];
        const KeyMessage& up = keys[i + 1];
        const std::size_t n = (offset + i / 2) % 3;
        EXPECT_TRUE(down.down);
        EXPECT_FALSE(up.down);
        EXPECT_EQ(down.vk, vks[n]);
        EXPECT_EQ(up.vk, down.vk);
        EXPECT_EQ(down.scan, scans[n]);
        const LONG tap = up.time - down.time;
        std::printf("figure: tap %ld ms\n", static_cast<long>(tap));
        EXPECT_GE(tap, 25);
        EXPECT_LE(tap, 150);
        if (i >= 2) {
            const LONG gap = down.time - keys[i - 2].time;
            std::printf("figure: press to press %ld ms\n", static_cast<long>(gap));
            EXPECT_GE(gap, 950);
            EXPECT_LE(gap, 1400);
        }
    }

    PostMessageW(w, WM_CLOSE, 0, 0);
    EXPECT_EQ(app.wait(10s), std::optional<DWORD>(0));
    // START saved the form into the profile: everything still there, CRLF.
    const std::string saved = appdata.file_bytes();
    EXPECT_TRUE(all_line_ends_crlf(saved));
    EXPECT_NE(saved.find("\"active\": \"Run\""), std::string::npos);
    EXPECT_NE(saved.find("\"keys\": [\r\n        \"a\",\r\n        \"s\",\r\n        \"d\"\r\n      ]"),
              std::string::npos)
        << saved;
    EXPECT_NE(saved.find("\"auto_start\": true"), std::string::npos);
}

#ifdef MORVANE_INSTALLER
TEST(Win32Installer, InstallsStartsAndUninstallsLeavingOnlyTheSettings) {
    TempAppData appdata;
    const fs::path installer = native(MORVANE_INSTALLER);
    ASSERT_TRUE(fs::exists(installer)) << installer.string();
    const fs::path dir = known_folder(FOLDERID_LocalAppData) / "Programs" / "Morvane";
    const fs::path shortcut = known_folder(FOLDERID_Programs) / "Morvane.lnk";
    std::error_code ec;
    fs::remove_all(dir, ec);

    {
        Process setup(installer, L"/S");
        ASSERT_TRUE(setup.started());
        EXPECT_EQ(setup.wait(120s), std::optional<DWORD>(0));
    }
    EXPECT_TRUE(fs::exists(dir / "morvane.exe"));
    EXPECT_TRUE(fs::exists(dir / "platforms" / "qwindows.dll"));
    EXPECT_TRUE(fs::exists(dir / "LICENSE.txt"));
    EXPECT_TRUE(fs::exists(dir / "uninstall.exe"));
    EXPECT_TRUE(fs::exists(shortcut)) << shortcut.string();
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Morvane", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    if (key) RegCloseKey(key);

    {
        // The installed program runs from its folder with nothing else.
        Process app(dir / "morvane.exe");
        ASSERT_TRUE(app.started());
        const HWND w = find_window_of(app.id(), 30s);
        ASSERT_NE(w, nullptr) << "the installed program showed no window";
        PostMessageW(w, WM_CLOSE, 0, 0);
        EXPECT_EQ(app.wait(10s), std::optional<DWORD>(0));
    }
    EXPECT_TRUE(fs::exists(appdata.file()));

    {
        // The uninstaller hands over to a copy of itself and returns at once.
        Process uninstall(dir / "uninstall.exe", L"/S");
        ASSERT_TRUE(uninstall.started());
        uninstall.wait(60s);
    }
    EXPECT_TRUE(wait_until([&] { return !fs::exists(dir); }, 60s)) << "the program folder is still there";
    EXPECT_FALSE(fs::exists(shortcut));
    key = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Morvane", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    if (key) RegCloseKey(key);
    // The user's settings stay.
    EXPECT_TRUE(fs::exists(appdata.file()));
}
#endif

}  // namespace
