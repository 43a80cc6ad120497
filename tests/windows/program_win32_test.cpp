// morvane.exe as Windows sees it: the manifest read back from the file,
// arguments outside the ANSI code page, the end of the session while a key
// is held, and settings in a folder whose path is longer than 260
// characters.

#include "program_support.hpp"
#include "storage/profile_store.hpp"
#include "support/temp_appdata.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace morvane::testing;

namespace {

// The RT_MANIFEST resources of an executable, without running it.
std::vector<std::string> manifests_of(const fs::path& exe) {
    std::vector<std::string> out;
    HMODULE m = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!m) return out;
    EnumResourceNamesW(
        m, MAKEINTRESOURCEW(24),
        [](HMODULE mod, LPCWSTR type, LPWSTR name, LONG_PTR param) -> BOOL {
            auto* list = reinterpret_cast<std::vector<std::string>*>(param);
            if (HRSRC r = FindResourceW(mod, name, type)) {
                const HGLOBAL g = LoadResource(mod, r);
                const char* bytes = static_cast<const char*>(LockResource(g));
                list->emplace_back(bytes, SizeofResource(mod, r));
            }
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&out));
    FreeLibrary(m);
    return out;
}

// A folder path of about 300 characters under `base`, made with the
// system's long-path form so that this test needs no manifest of its own.
fs::path long_folder(const fs::path& base) {
    std::wstring p = base.wstring();
    for (int i = 0; p.size() < 300; ++i) {
        p += L"\\" + std::wstring(40, static_cast<wchar_t>(L'a' + i));
        const std::wstring prefixed = L"\\\\?\\" + p;
        if (!CreateDirectoryW(prefixed.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return {};
    }
    return p;
}

// Removes a tree that may hold paths past 260 characters.
void remove_long_tree(const std::wstring& dir) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((L"\\\\?\\" + dir + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = fd.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring child = dir + L"\\" + name;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) remove_long_tree(child);
            else DeleteFileW((L"\\\\?\\" + child).c_str());
        } while (FindNextFileW(h, &fd));
        FindClose(h);
    }
    RemoveDirectoryW((L"\\\\?\\" + dir).c_str());
}

bool exists_long(const fs::path& p) { return GetFileAttributesW((L"\\\\?\\" + p.wstring()).c_str()) != INVALID_FILE_ATTRIBUTES; }

// Whether this Windows lets programs that ask (longPathAware) use long
// paths: a machine-wide switch, off unless set. Wine has no such limit.
bool long_paths_allowed() {
    if (running_under_wine()) return true;
    DWORD value = 0, size = sizeof value;
    return RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\FileSystem", L"LongPathsEnabled",
                        RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS &&
           value == 1;
}

}  // namespace

TEST(Win32Manifest, ReadBackFromTheProgram) {
    const auto manifests = manifests_of(native_path(MORVANE_EXE));
    // One: a second (a toolchain's default) would make Windows refuse to start it.
    ASSERT_EQ(manifests.size(), 1u);
    const std::string& m = manifests[0];
    struct Want {
        const char* what;
        const char* text;
    };
    for (const Want& w : {
             Want{"no elevation", R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)"},
             Want{"long paths", R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)"},
             Want{"UTF-8 code page", R"(<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>)"},
             Want{"Windows 10 and 11", R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)"},
             Want{"per-monitor v2", R"(<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2, PerMonitor</dpiAwareness>)"},
             Want{"per-monitor before Windows 10 1607", R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>)"},
         }) {
        EXPECT_NE(m.find(w.text), std::string::npos) << w.what << "\n" << m;
    }
    EXPECT_EQ(m.rfind("<?xml", 0), 0u);
}

TEST(Win32Program, ProfileNameOutsideTheCodePageReachesTheWindow) {
    // 日本: outside the code pages wine and most Windows machines use, so
    // argv would hold "??".
    std::printf("figure: ANSI code page of the test %u\n", GetACP());
    TempAppData appdata;
    appdata.put_file(R"({
  "active": "Default",
  "profiles": {
    "Default": {"name": "Default", "keys": ["e"]},
    "日本": {"name": "日本", "keys": ["f24"], "stop_key": "f23", "key_mode": "press",
             "interval_mode": "fixed", "interval_fixed": 999999}
  }
})");
    ProgramProcess app(native_path(MORVANE_EXE), L"--start --profile \u65e5\u672c");
    ASSERT_TRUE(app.started());
    const HWND w = morvane_window_of(app.id(), 30s);
    ASSERT_NE(w, nullptr) << "no Morvane window appeared";
    // START saved the form into the profile it picked, which is now the active one.
    const bool picked = wait_until(
        [&] {
            const std::string bytes = appdata.file_bytes();
            return bytes.find("\"active\": \"日本\"") != std::string::npos ||
                   bytes.find("\"active\": \"\\u65e5\\u672c\"") != std::string::npos;
        },
        15s);
    EXPECT_TRUE(picked) << appdata.file_bytes();
    EXPECT_FALSE(app.wait(0ms)) << "Morvane ended: the name did not reach the window";
    PostMessageW(w, WM_CLOSE, 0, 0);
    EXPECT_EQ(app.wait(15s), std::optional<DWORD>(0));
}

// Windows (and the installer, as Restart Manager does) ends a program with
// WM_ENDSESSION and may end the process as soon as it is answered: the key
// held must be up by then.
TEST(Win32Program, EndOfSessionLetsTheHeldKeyGoBeforeItAnswers) {
    TempAppData appdata;
    appdata.put_file(kHoldF24Profile);
    ProgramProcess app(native_path(MORVANE_EXE));
    ASSERT_TRUE(app.started());
    const HWND w = morvane_window_of(app.id(), 30s);
    ASSERT_NE(w, nullptr) << "no Morvane window appeared";
    ASSERT_TRUE(wait_until([] { return async_down(VK_F24); }, 15s)) << "F24 was never held";
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP, SMTO_BLOCK, 5000, &answer);
    ASSERT_TRUE(SendMessageTimeoutW(w, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, SMTO_BLOCK, 5000, &answer));
    EXPECT_FALSE(async_down(VK_F24)) << "F24 was still down when Morvane answered";
    EXPECT_EQ(app.wait(15s), std::optional<DWORD>(0)) << "Morvane did not close";
    EXPECT_FALSE(async_down(VK_F24));
    EXPECT_FALSE(fs::exists(appdata.folder() / "morvane.lock"));
}

// The same with a dialog open (its own event loop runs): the key goes at
// once, and the window's orderly close still runs to its end when the
// process lives on, as it does when the installer closes Morvane.
TEST(Win32Program, EndOfSessionWithADialogOpenStillClosesTheWindow) {
    TempAppData appdata;
    appdata.put_file(R"({"active": "Default", "profiles": {"Default": {"name": "Default", "keys": ["f24"], "interval_fixed": 999999}}})");
    ProgramProcess app(native_path(MORVANE_EXE));
    ASSERT_TRUE(app.started());
    const HWND w = morvane_window_of(app.id(), 30s);
    ASSERT_NE(w, nullptr) << "no Morvane window appeared";
    // A file the user made read-only: --start's save fails, and the window
    // shows its "Save failed" box.
    ASSERT_TRUE(SetFileAttributesW(appdata.file().c_str(), FILE_ATTRIBUTE_READONLY));
    {
        ProgramProcess start(native_path(MORVANE_EXE), L"--start");
        ASSERT_TRUE(start.started()) << "CreateProcess failed with error " << start.error();
        EXPECT_EQ(start.wait(15s), std::optional<DWORD>(1)) << "the start was not refused";
    }
    HWND box = nullptr;
    ASSERT_TRUE(wait_until(
        [&] {
            box = FindWindowW(nullptr, L"Save failed");
            return box != nullptr && IsWindowVisible(box);
        },
        10s))
        << "no Save failed box";
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP, SMTO_BLOCK, 5000, &answer);
    ASSERT_TRUE(SendMessageTimeoutW(w, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, SMTO_BLOCK, 5000, &answer));
    EXPECT_EQ(app.wait(15s), std::optional<DWORD>(0)) << "Morvane did not close with its box open";
    EXPECT_FALSE(fs::exists(appdata.folder() / "morvane.lock"));
    SetFileAttributesW(appdata.file().c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(Win32Program, SettingsInAFolderPastTheOldPathLimit) {
    if (!long_paths_allowed()) GTEST_SKIP() << "LongPathsEnabled is off on this Windows: no program may use long paths";
    TempFolder root("morvane-long");
    const fs::path appdata = long_folder(root.path());
    ASSERT_FALSE(appdata.empty());
    ASSERT_GT((appdata / "Morvane" / "profiles.json").wstring().size(), 260u);
    ScopedEnv env("APPDATA", appdata.native());

    {
        // The store on its own: made, written through, read back.
        morvane::ProfileStore store;
        morvane::Profile p = store.get_profile("Default");
        p.name = "Long";
        p.keys = {"f24"};
        store.upsert_profile(p);
        store.set_active("Long");
        morvane::ProfileStore again;
        EXPECT_EQ(again.get_active_name(), "Long");
        EXPECT_TRUE(exists_long(appdata / "Morvane" / "profiles.json"));
    }
    {
        // The program there: it opens, holds its lock there and closes.
        ProgramProcess app(native_path(MORVANE_EXE));
        ASSERT_TRUE(app.started());
        const HWND w = morvane_window_of(app.id(), 30s);
        ASSERT_NE(w, nullptr) << "no Morvane window appeared";
        EXPECT_TRUE(wait_until([&] { return exists_long(appdata / "Morvane" / "morvane.lock"); }, 10s));
        PostMessageW(w, WM_CLOSE, 0, 0);
        EXPECT_EQ(app.wait(15s), std::optional<DWORD>(0));
    }
    // Before TempFolder's own clean-up, which takes plain paths.
    remove_long_tree(root.path().wstring());
}
