// The installer and uninstaller touch only Morvane's own files: a folder of
// the user's gets a Morvane folder inside it, the uninstaller removes what
// was installed and nothing else, an upgrade removes what the new version no
// longer ships, and a running Morvane is closed first (its held key let go)
// so that no file of it is left behind without an uninstaller.

#include "program_support.hpp"
#include "support/temp_appdata.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace morvane::testing;

namespace {

const wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Morvane";

fs::path installer() { return native_path(MORVANE_INSTALLER); }

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& p) { return file_contents(p).value_or("(missing)"); }

std::optional<std::wstring> uninstall_value(const wchar_t* name) {
    wchar_t buf[2048];
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_CURRENT_USER, kUninstallKey, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(buf);
}

std::optional<DWORD> uninstall_dword(const wchar_t* name) {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, kUninstallKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

// Runs the installer silently into `dir` (NSIS takes /D= last and unquoted).
std::optional<DWORD> install_into(const fs::path& dir) {
    ProgramProcess setup(installer(), L"/S /D=" + dir.wstring());
    if (!setup.started()) return DWORD(0xffffffff);
    return setup.wait(180s);
}

// Runs the uninstaller in place (_?=), so that its exit code is its own:
// it then leaves itself and the folder behind, which the test removes.
std::optional<DWORD> uninstall_in_place(const fs::path& dir) {
    ProgramProcess un(dir / "uninstall.exe", L"/S _?=" + dir.wstring());
    if (!un.started()) return DWORD(0xffffffff);
    return un.wait(120s);
}

// Runs the uninstaller as a user does: it hands over to a copy of itself
// and returns at once; done once the folder's uninstaller is gone.
bool uninstall(const fs::path& dir) {
    {
        ProgramProcess un(dir / "uninstall.exe", L"/S");
        if (!un.started()) return false;
        un.wait(60s);
    }
    return wait_until([&] { return !fs::exists(dir / "uninstall.exe"); }, 90s);
}

// Every file and folder the installer listed, relative to `dir`.
std::vector<std::string> listed(const fs::path& dir) {
    std::vector<std::string> out;
    std::ifstream in(dir / "morvane-files.txt", std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// The registry and the shortcut of an earlier test must not make this one
// an upgrade.
void forget_installs() {
    RegDeleteTreeW(HKEY_CURRENT_USER, kUninstallKey);
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Brenholt\\Morvane");
}

// Around each test: what it installed is forgotten even when it failed, so
// that the next install is no upgrade of it.
struct ForgetInstalls {
    ForgetInstalls() { forget_installs(); }
    ~ForgetInstalls() { forget_installs(); }
};

}  // namespace

TEST(Win32Installer, AFolderOfTheUsersGetsAMorvaneFolderAndKeepsItsFiles) {
    ForgetInstalls forget;
    TempFolder root("morvane-setup");
    const fs::path tools = root.path() / "Tools";
    write_file(tools / "my-notes.txt", "my notes\r\n");
    write_file(tools / "other-app" / "other.exe", "not Morvane");

    ASSERT_EQ(install_into(tools), std::optional<DWORD>(0));
    const fs::path dir = tools / "Morvane";
    EXPECT_TRUE(fs::exists(dir / "morvane.exe"));
    EXPECT_TRUE(fs::exists(dir / "THIRD-PARTY-NOTICES.txt"));
    EXPECT_FALSE(fs::exists(tools / "morvane.exe")) << "installed into the user's own folder";
    EXPECT_EQ(uninstall_value(L"InstallLocation"), std::optional<std::wstring>(dir.wstring()));
    const auto size = uninstall_dword(L"EstimatedSize");
    ASSERT_TRUE(size);
    // In KiB: the files the folder holds, about 25 MB.
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) bytes += e.file_size();
    std::printf("figure: EstimatedSize %lu KiB, the folder %llu KiB\n", static_cast<unsigned long>(*size),
                static_cast<unsigned long long>(bytes / 1024));
    EXPECT_GE(*size, bytes / 1024 * 9 / 10);
    EXPECT_LE(*size, bytes / 1024 * 11 / 10);

    const std::vector<std::string> files = listed(dir);
    ASSERT_FALSE(files.empty());
    // A file of the user's inside the program folder.
    write_file(dir / "user-notes.txt", "mine\r\n");

    ASSERT_TRUE(uninstall(dir)) << "the uninstaller did not finish";
    for (const std::string& f : files) EXPECT_FALSE(fs::exists(dir / fs::u8path(f))) << f;
    EXPECT_FALSE(fs::exists(dir / "morvane-files.txt"));
    EXPECT_EQ(read_file(dir / "user-notes.txt"), "mine\r\n");
    EXPECT_EQ(read_file(tools / "my-notes.txt"), "my notes\r\n");
    EXPECT_EQ(read_file(tools / "other-app" / "other.exe"), "not Morvane");
    EXPECT_FALSE(uninstall_value(L"InstallLocation"));
}

TEST(Win32Installer, AnEmptyFolderNamedMorvaneIsTakenAsItIsAndGoesWithTheUninstall) {
    ForgetInstalls forget;
    TempFolder root("morvane-setup");
    const fs::path dir = root.path() / "morvane";
    fs::create_directories(dir);
    ASSERT_EQ(install_into(dir), std::optional<DWORD>(0));
    EXPECT_TRUE(fs::exists(dir / "morvane.exe"));
    EXPECT_FALSE(fs::exists(dir / "Morvane"));
    ASSERT_TRUE(uninstall(dir));
    EXPECT_TRUE(wait_until([&] { return !fs::exists(dir); }, 30s)) << "the emptied folder stayed";
    EXPECT_TRUE(fs::exists(root.path()));
}

TEST(Win32Installer, AnUpgradeRemovesWhatTheNewVersionNoLongerShips) {
    ForgetInstalls forget;
    TempFolder root("morvane-setup");
    const fs::path dir = root.path() / "Morvane";
    ASSERT_EQ(install_into(dir), std::optional<DWORD>(0));
    // As if the version installed had shipped two more files.
    write_file(dir / "old-plugin.dll", "old");
    write_file(dir / "styles" / "old-style.dll", "old");
    {
        std::ofstream list(dir / "morvane-files.txt", std::ios::binary | std::ios::app);
        list << "old-plugin.dll\r\nstyles\\old-style.dll\r\n";
    }
    write_file(dir / "user-notes.txt", "mine\r\n");

    ASSERT_EQ(install_into(dir), std::optional<DWORD>(0));
    EXPECT_FALSE(fs::exists(dir / "old-plugin.dll"));
    EXPECT_FALSE(fs::exists(dir / "styles" / "old-style.dll"));
    EXPECT_TRUE(fs::exists(dir / "styles" / "qwindowsvistastyle.dll"));
    EXPECT_TRUE(fs::exists(dir / "morvane.exe"));
    EXPECT_EQ(read_file(dir / "user-notes.txt"), "mine\r\n");
    const auto files = listed(dir);
    EXPECT_EQ(std::count(files.begin(), files.end(), "old-plugin.dll"), 0);

    ASSERT_TRUE(uninstall(dir));
    EXPECT_EQ(read_file(dir / "user-notes.txt"), "mine\r\n");
}

TEST(Win32Installer, AListThatPointsOutsideTheFolderRemovesNothingThere) {
    ForgetInstalls forget;
    TempFolder root("morvane-setup");
    const fs::path dir = root.path() / "Morvane";
    ASSERT_EQ(install_into(dir), std::optional<DWORD>(0));
    write_file(root.path() / "precious.txt", "keep");
    {
        std::ofstream list(dir / "morvane-files.txt", std::ios::binary | std::ios::app);
        list << "..\\precious.txt\r\n" << (root.path() / "precious.txt").string() << "\r\n\\precious.txt\r\n";
    }
    ASSERT_TRUE(uninstall(dir));
    EXPECT_EQ(read_file(root.path() / "precious.txt"), "keep");
    EXPECT_FALSE(fs::exists(dir / "morvane.exe"));
}

TEST(Win32Installer, AFileInUseFailsTheUninstallAndKeepsTheEntry) {
    ForgetInstalls forget;
    TempFolder root("morvane-setup");
    const fs::path dir = root.path() / "Morvane";
    ASSERT_EQ(install_into(dir), std::optional<DWORD>(0));
    {
        // Held open with no sharing, as a program using it would.
        HANDLE held = CreateFileW((dir / "Qt6Core.dll").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        EXPECT_EQ(uninstall_in_place(dir), std::optional<DWORD>(2));
        CloseHandle(held);
    }
    EXPECT_TRUE(fs::exists(dir / "Qt6Core.dll"));
    EXPECT_TRUE(fs::exists(dir / "uninstall.exe"));
    EXPECT_TRUE(uninstall_value(L"UninstallString")) << "the uninstall entry went with files left behind";
    EXPECT_EQ(uninstall_in_place(dir), std::optional<DWORD>(0));
    EXPECT_FALSE(fs::exists(dir / "Qt6Core.dll"));
    EXPECT_FALSE(uninstall_value(L"UninstallString"));
}

// A running Morvane that holds a key: the upgrade closes it (the key let
// go) and replaces its files; the uninstall does the same and leaves no
// file behind.
TEST(Win32Installer, UpgradeAndUninstallCloseARunningMorvaneFirst) {
    ForgetInstalls forget;
    TempFolder root("morvane-setup");
    const fs::path dir = root.path() / "Morvane";
    ASSERT_EQ(install_into(dir), std::optional<DWORD>(0));
    TempAppData appdata;
    appdata.put_file(kHoldF24Profile);

    {
        ProgramProcess app(dir / "morvane.exe");
        ASSERT_TRUE(app.started());
        ASSERT_NE(morvane_window_of(app.id(), 30s), nullptr);
        ASSERT_TRUE(wait_until([] { return async_down(VK_F24); }, 15s)) << "F24 was never held";
        EXPECT_EQ(install_into(dir), std::optional<DWORD>(0));
        EXPECT_FALSE(async_down(VK_F24)) << "the upgrade left F24 down";
        EXPECT_EQ(app.wait(15s), std::optional<DWORD>(0)) << "the upgrade left Morvane running";
        EXPECT_TRUE(fs::exists(dir / "morvane.exe"));
    }
    {
        ProgramProcess app(dir / "morvane.exe");
        ASSERT_TRUE(app.started());
        ASSERT_NE(morvane_window_of(app.id(), 30s), nullptr);
        ASSERT_TRUE(wait_until([] { return async_down(VK_F24); }, 15s)) << "F24 was never held";
        const std::vector<std::string> files = listed(dir);
        ASSERT_TRUE(uninstall(dir));
        EXPECT_EQ(app.wait(15s), std::optional<DWORD>(0)) << "the uninstall left Morvane running";
        EXPECT_FALSE(async_down(VK_F24)) << "the uninstall left F24 down";
        for (const std::string& f : files) EXPECT_FALSE(fs::exists(dir / fs::u8path(f))) << f << " is an orphan";
        EXPECT_TRUE(wait_until([&] { return !fs::exists(dir); }, 30s));
        EXPECT_FALSE(uninstall_value(L"UninstallString"));
    }
    // The settings are the user's: still there.
    EXPECT_TRUE(fs::exists(appdata.file()));
}
