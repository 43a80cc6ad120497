#include "storage/platform.hpp"
#include "storage/settings_json.hpp"

#include <string>
#include <vector>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace morvane {

std::string_view platform_line_end() { return "\r\n"; }

}  // namespace morvane

namespace morvane::detail {

namespace {

std::error_code error_from(DWORD code) {
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
        return std::make_error_code(std::errc::file_exists);
    }
    return {static_cast<int>(code), std::system_category()};
}

std::error_code write_all(HANDLE h, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(h, p, chunk, &written, nullptr)) return error_from(::GetLastError());
        p += written;
        left -= written;
    }
    return {};
}

}  // namespace

std::optional<std::filesystem::path> appdata_folder() {
    // Read as UTF-16 so that a user name outside the ANSI code page survives.
    const DWORD needed = ::GetEnvironmentVariableW(L"APPDATA", nullptr, 0);
    if (needed <= 1) return std::nullopt;
    std::wstring value(needed, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(L"APPDATA", value.data(), needed);
    if (got == 0 || got >= needed) return std::nullopt;
    value.resize(got);
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_folder() {
    PWSTR raw = nullptr;
    std::optional<std::filesystem::path> out;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &raw)) && raw != nullptr &&
        *raw != L'\0') {
        out = std::filesystem::path(raw);
    }
    ::CoTaskMemFree(raw);
    return out;
}

std::error_code write_new_file(const std::filesystem::path& file, std::string_view bytes) {
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return error_from(::GetLastError());
    std::error_code ec = write_all(h, bytes);
    if (!ec && !::FlushFileBuffers(h)) ec = error_from(::GetLastError());
    if (!::CloseHandle(h) && !ec) ec = error_from(::GetLastError());
    if (ec) ::DeleteFileW(file.c_str());
    return ec;
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // A virus scanner, the search indexer or an editor that holds the old
    // file open without FILE_SHARE_DELETE makes the rename fail for as long
    // as it keeps it; such holds are short, so try again for about a second.
    constexpr int kTries = 20;
    constexpr DWORD kPauseMs = 50;
    for (int attempt = 1;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return {};
        }
        const DWORD code = ::GetLastError();
        const bool held = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
                          code == ERROR_LOCK_VIOLATION;
        if (!held || attempt == kTries) return error_from(code);
        ::Sleep(kPauseMs);
    }
}

std::error_code rename_to_new_name(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing `to` makes it fail.
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return error_from(::GetLastError());
    return {};
}

std::error_code may_write(const std::filesystem::path& file) {
    const DWORD attributes = ::GetFileAttributesW(file.c_str());
    // Nothing there, or nothing to tell: the write itself reports.
    if (attributes == INVALID_FILE_ATTRIBUTES) return {};
    if ((attributes & FILE_ATTRIBUTE_READONLY) && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return error_from(ERROR_ACCESS_DENIED);
    }
    return {};
}

std::error_code write_in_place(const std::filesystem::path& file, std::string_view bytes) {
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return error_from(::GetLastError());
    // Written over the old bytes and cut after, so a full disk fails the
    // write without emptying the file first.
    std::error_code ec = write_all(h, bytes);
    if (!ec && !::SetEndOfFile(h)) ec = error_from(::GetLastError());
    if (!ec && !::FlushFileBuffers(h)) ec = error_from(::GetLastError());
    if (!::CloseHandle(h) && !ec) ec = error_from(::GetLastError());
    return ec;
}

bool is_permission_error(const std::error_code& ec) {
    return ec == std::errc::permission_denied ||
           (ec.category() == std::system_category() && ec.value() == static_cast<int>(ERROR_ACCESS_DENIED));
}

}  // namespace morvane::detail
