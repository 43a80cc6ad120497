// Reading the integrity level of the window in front, and the decision
// whether a key-down sent to it would arrive.

#include "engine/win32/foreground_win32.hpp"

#include <iterator>
#include <memory>
#include <vector>

namespace morvane::win32 {
namespace {

struct HandleCloser {
    void operator()(HANDLE h) const noexcept { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::string utf8(const wchar_t* text, int length) {
    if (length <= 0) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

std::string window_title(HWND window) {
    // For a window of another process GetWindowTextW reads the title the
    // system keeps and sends no message, so a hung program cannot block it.
    wchar_t text[256];
    const int n = GetWindowTextW(window, text, static_cast<int>(std::size(text)));
    // One log line: line breaks and tabs of a title become spaces.
    for (int i = 0; i < n; ++i)
        if (text[i] < L' ') text[i] = L' ';
    return utf8(text, n);
}

std::string program_name(HANDLE process) {
    wchar_t path[MAX_PATH * 2];
    DWORD size = static_cast<DWORD>(std::size(path));
    if (!QueryFullProcessImageNameW(process, 0, path, &size)) return {};
    DWORD start = size;
    while (start > 0 && path[start - 1] != L'\\' && path[start - 1] != L'/') --start;
    return utf8(path + start, static_cast<int>(size - start));
}

// The RID of the token's integrity level: the last sub-authority of its
// mandatory label SID.
std::optional<DWORD> token_level(HANDLE token, DWORD& error) {
    DWORD size = 0;
    GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
    if (size == 0) {
        error = GetLastError();
        return std::nullopt;
    }
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token, TokenIntegrityLevel, buffer.data(), size, &size)) {
        error = GetLastError();
        return std::nullopt;
    }
    const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer.data());
    PSID sid = label->Label.Sid;
    if (!sid || !IsValidSid(sid) || *GetSidSubAuthorityCount(sid) == 0) {
        error = ERROR_INVALID_SID;
        return std::nullopt;
    }
    return *GetSidSubAuthority(sid, static_cast<DWORD>(*GetSidSubAuthorityCount(sid) - 1));
}

std::string describe(const FrontWindow& front) {
    std::string d = "the window in front";
    if (!front.title.empty() && !front.program.empty())
        d += " (\"" + front.title + "\" of " + front.program + ")";
    else if (!front.title.empty())
        d += " (\"" + front.title + "\")";
    else if (!front.program.empty())
        d += " (untitled, of " + front.program + ")";
    return d;
}

std::string error_text(DWORD error) {
    if (error == ERROR_ACCESS_DENIED) return "access denied";
    return "error " + std::to_string(error);
}

}  // namespace

FrontWindow read_window(HWND window) {
    FrontWindow front;
    DWORD pid = 0;
    if (!window || !GetWindowThreadProcessId(window, &pid) || pid == 0) return front;  // none
    front.title = window_title(window);
    if (pid == GetCurrentProcessId()) {
        front.kind = FrontWindow::Kind::own_process;
        return front;
    }
    front.kind = FrontWindow::Kind::unreadable;
    const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
        front.error = GetLastError();
        return front;
    }
    front.program = program_name(process.get());
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) {
        front.error = GetLastError();
        return front;
    }
    const Handle token(raw);
    if (const auto level = token_level(token.get(), front.error)) {
        front.kind = FrontWindow::Kind::level;
        front.level = *level;
        front.error = 0;
    }
    return front;
}

FrontWindow read_foreground_window() { return read_window(GetForegroundWindow()); }

std::optional<DWORD> own_integrity_level() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
    const Handle token(raw);
    DWORD error = 0;
    return token_level(token.get(), error);
}

std::string integrity_name(DWORD level) {
    if (level >= SECURITY_MANDATORY_PROTECTED_PROCESS_RID) return "protected";
    if (level >= SECURITY_MANDATORY_SYSTEM_RID) return "system";
    if (level >= SECURITY_MANDATORY_HIGH_RID) return "high";
    if (level >= kMediumPlusLevel) return "medium plus";
    if (level >= SECURITY_MANDATORY_MEDIUM_RID) return "medium";
    if (level >= SECURITY_MANDATORY_LOW_RID) return "low";
    return "untrusted";
}

std::optional<std::string> undelivered_reason(const FrontWindow& front, DWORD own_level) {
    switch (front.kind) {
    case FrontWindow::Kind::own_process:
        return std::nullopt;
    case FrontWindow::Kind::none:
        // Windows hands the foreground to no window of the user's desktop
        // while a secure desktop is up; keys sent then go nowhere.
        return std::string("no window has the keyboard focus (a secure screen such as the lock screen or a UAC "
                           "prompt may be shown)");
    case FrontWindow::Kind::level:
        // UIPI drops input only upwards: to a window of a higher level.
        if (front.level <= own_level) return std::nullopt;
        if (front.level >= SECURITY_MANDATORY_SYSTEM_RID)
            return describe(front) + " runs as part of the system (integrity level " + integrity_name(front.level) +
                   "); Windows does not let Morvane send keys to it";
        if (front.level >= SECURITY_MANDATORY_HIGH_RID)
            return describe(front) + " runs as administrator; run Morvane as administrator to send keys to it";
        return describe(front) + " runs at a higher integrity level (" + integrity_name(front.level) +
               ") than Morvane (" + integrity_name(own_level) + ")" +
               (own_level < SECURITY_MANDATORY_MEDIUM_RID
                    ? "; start Morvane normally, not from a sandbox, to send keys to it"
                    : "; Windows does not let Morvane send keys to it");
    case FrontWindow::Kind::unreadable:
        // A token that Windows does not let us read counts as out of reach,
        // and the key is not sent. To an ordinary (medium) process the token
        // of a program run as administrator is usually closed (its access
        // list names the Administrators group, which our token only denies),
        // and so are those of system and protected processes: the windows
        // UIPI drops keys to. Sending anyway would count a press that never
        // arrived, the very fault this check is for. The price is a window
        // of a program run as another user without elevation, which would
        // get the keys but whose token is closed to us too: rare, and the
        // log says what to try.
        if (own_level < SECURITY_MANDATORY_HIGH_RID)
            return describe(front) + " may run as administrator: Morvane could not read its rights (" +
                   error_text(front.error) + "); run Morvane as administrator to send keys to it";
        return describe(front) + " may belong to the system or to a protected program: Morvane could not read "
                                 "its rights (" +
               error_text(front.error) + ") even as administrator, so keys are not sent to it";
    }
    return std::nullopt;
}

}  // namespace morvane::win32
