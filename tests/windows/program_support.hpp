#pragma once
// Starting morvane.exe (or the installer) from a test under Windows or wine:
// paths CMake gave, a child process that is killed if the test ends first,
// the program's window, and a key it holds.

#include "win_test_support.hpp"

#include <shlobj.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace morvane::testing {

inline const wchar_t kMorvaneTitle[] = L"Morvane \u2014 Brenholt";

// A path CMake gave, as the system takes it: under wine the build's Unix
// paths live on drive Z:.
inline std::filesystem::path native_path(const char* cmake_path) {
    std::string p = cmake_path;
    if (!p.empty() && p[0] == '/') p = "Z:" + p;
    return std::filesystem::u8path(p);
}

inline std::filesystem::path known_folder(REFKNOWNFOLDERID id) {
    PWSTR raw = nullptr;
    std::filesystem::path out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &raw))) out = raw;
    CoTaskMemFree(raw);
    return out;
}

// A program started by the test; killed if the test ends before it does.
// Its standard output can be caught (`capture`).
class ProgramProcess {
public:
    explicit ProgramProcess(const std::filesystem::path& exe, const std::wstring& args = L"", bool capture = false) {
        std::wstring cmd = L"\"" + exe.wstring() + L"\"" + (args.empty() ? L"" : L" " + args);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        HANDLE write_end = nullptr;
        if (capture) {
            SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
            if (CreatePipe(&_out, &write_end, &sa, 0)) {
                SetHandleInformation(_out, HANDLE_FLAG_INHERIT, 0);
                si.dwFlags = STARTF_USESTDHANDLES;
                si.hStdOutput = write_end;
                si.hStdError = write_end;
                si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
            }
        }
        _ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, capture ? TRUE : FALSE, 0, nullptr,
                             nullptr, &si, &_pi);
        if (!_ok) _error = GetLastError();
        if (write_end) CloseHandle(write_end);
    }
    ~ProgramProcess() {
        if (_out) CloseHandle(_out);
        if (!_ok) return;
        if (WaitForSingleObject(_pi.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(_pi.hProcess, 99);
        CloseHandle(_pi.hThread);
        CloseHandle(_pi.hProcess);
    }
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;
    bool started() const { return _ok; }
    // CreateProcess's error when it failed.
    DWORD error() const { return _error; }
    DWORD id() const { return _pi.dwProcessId; }
    // The exit code, or nothing when it did not end in time.
    std::optional<DWORD> wait(std::chrono::milliseconds timeout) {
        if (WaitForSingleObject(_pi.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return {};
        DWORD code = 0;
        GetExitCodeProcess(_pi.hProcess, &code);
        return code;
    }
    // Everything it wrote, once it has ended (call after wait()).
    std::string output() {
        std::string out;
        char buf[4096];
        DWORD n = 0;
        while (_out && ReadFile(_out, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
        return out;
    }

private:
    PROCESS_INFORMATION _pi{};
    HANDLE _out = nullptr;
    bool _ok = false;
    DWORD _error = 0;
};

// The visible main window of process `pid`.
inline HWND morvane_window_of(DWORD pid, std::chrono::milliseconds timeout) {
    HWND found = nullptr;
    wait_until(
        [&] {
            for (HWND h = FindWindowW(nullptr, kMorvaneTitle); h; h = FindWindowExW(nullptr, h, nullptr, kMorvaneTitle)) {
                DWORD owner = 0;
                GetWindowThreadProcessId(h, &owner);
                if (owner == pid && IsWindowVisible(h)) found = h;
            }
            return found != nullptr;
        },
        timeout);
    return found;
}

// A settings file whose active profile holds F24 down for a long time,
// starting as soon as the window is up: a key that no program reacts to.
inline const char kHoldF24Profile[] = R"({
  "active": "Hold",
  "profiles": {
    "Default": {"name": "Default", "keys": ["e"]},
    "Hold": {
      "name": "Hold",
      "keys": ["f24"],
      "stop_key": "f23",
      "key_mode": "hold",
      "hold_duration_ms": 60000,
      "hold_jitter_pct": 0,
      "interval_mode": "fixed",
      "interval_fixed": 1,
      "auto_start": true
    }
  }
})";

}  // namespace morvane::testing
