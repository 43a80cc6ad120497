#pragma once
// Whether a key-down can reach the window in front. Windows drops input that
// a process sends to a window of a process at a higher integrity level (User
// Interface Privilege Isolation: a program run as administrator, a system
// program) and says nothing: SendInput's result and GetLastError look as if
// the key went in. So before a key-down the backend reads the integrity level
// of the foreground window's process and compares it with its own. Only the
// Windows backend and its tests include this header.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <functional>
#include <optional>
#include <string>

namespace morvane::win32 {

// What the system tells about the window in front.
struct FrontWindow {
    enum class Kind {
        none,         // no foreground window (secure desktop, lock screen, a desktop switch)
        own_process,  // a window of this process
        level,        // another process, whose integrity level was read
        unreadable,   // another process, whose token could not be read
    };
    Kind kind = Kind::none;
    DWORD level = 0;      // the RID of its integrity level (SECURITY_MANDATORY_*_RID), for Kind::level
    DWORD error = 0;      // the system error that stopped the read, for Kind::unreadable
    std::string title;    // the window's title, UTF-8; may be empty
    std::string program;  // the file name of its program ("game.exe"); empty when unknown
};

// SECURITY_MANDATORY_MEDIUM_PLUS_RID, which mingw-w64's headers lack.
constexpr DWORD kMediumPlusLevel = SECURITY_MANDATORY_MEDIUM_RID + 0x100;

// Reads the foreground window, or a stand-in for tests.
using ForegroundReader = std::function<FrontWindow()>;

// What the system tells about `window`, whose process is read with
// PROCESS_QUERY_LIMITED_INFORMATION and TOKEN_QUERY. A null or vanished
// window gives Kind::none.
FrontWindow read_window(HWND window);

// read_window(GetForegroundWindow()).
FrontWindow read_foreground_window();

// The integrity level of this process's token, or nothing when it cannot
// be read.
std::optional<DWORD> own_integrity_level();

// A short name for an integrity level: "low", "medium", "high", "system" ...
std::string integrity_name(DWORD level);

// Why a key-down sent by a process at `own_level` would not reach `front`,
// or nothing when it would.
std::optional<std::string> undelivered_reason(const FrontWindow& front, DWORD own_level);

}  // namespace morvane::win32
