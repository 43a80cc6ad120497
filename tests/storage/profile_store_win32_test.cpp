// The store on Windows: the settings folder under %APPDATA% (also a name
// outside the ANSI code page), the home-folder fallback, CRLF files, and the
// atomic replace through MoveFileExW.

#include "storage/profile_store.hpp"
#include "storage_test_support.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

namespace morvane::test {
namespace {

std::optional<std::wstring> get_env(const wchar_t* name) {
    const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) return std::nullopt;
    std::wstring v(needed, L'\0');
    v.resize(GetEnvironmentVariableW(name, v.data(), needed));
    return v;
}

// A fresh folder set as APPDATA (through the Win32 environment, which is
// where the program reads it) for the length of one test.
class TempAppData {
public:
    explicit TempAppData(const std::wstring& leaf = L"appdata") : _saved(get_env(L"APPDATA")) {
        wchar_t tmp[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, tmp);
        _root = fs::path(tmp) / ("morvane-win-" + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(GetTickCount64()));
        fs::create_directories(_root / leaf);
        _appdata = _root / leaf;
        SetEnvironmentVariableW(L"APPDATA", _appdata.c_str());
    }
    ~TempAppData() {
        SetEnvironmentVariableW(L"APPDATA", _saved ? _saved->c_str() : nullptr);
        std::error_code ec;
        fs::remove_all(_root, ec);
    }
    TempAppData(const TempAppData&) = delete;
    TempAppData& operator=(const TempAppData&) = delete;
    fs::path appdata() const { return _appdata; }
    fs::path file() const { return _appdata / "Morvane" / "profiles.json"; }

private:
    std::optional<std::wstring> _saved;
    fs::path _root, _appdata;
};

std::string with_crlf(const std::string& lf) {
    std::string out;
    for (char c : lf) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

bool only_the_settings_file(const fs::path& folder) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename() != "profiles.json") return false;
        ++n;
    }
    return n == 1;
}

TEST(Win32Store, FreshInstallIsWrittenUnderAppDataWithCrlf) {
    // Cyrillic and CJK: outside every ANSI code page at once.
    for (const std::wstring leaf : {L"appdata", L"\u041F\u0440\u043E\u0444\u0438\u043B\u044C \u7528\u6237"}) {
        SCOPED_TRACE(leaf == L"appdata" ? "ASCII folder" : "Cyrillic and CJK folder");
        TempAppData env(leaf);
        ProfileStore store;
        EXPECT_EQ(fs::path(fs::u8path(store.path)), env.file());
        const std::string bytes = read_bytes(env.file());
        EXPECT_EQ(bytes.size(), 455u);
        EXPECT_EQ(bytes, with_crlf(kFreshInstall));
        EXPECT_TRUE(only_the_settings_file(env.file().parent_path()));
    }
}

TEST(Win32Store, WithoutAppDataTheHomeFolderServes) {
    const std::optional<std::wstring> saved = get_env(L"APPDATA");
    SetEnvironmentVariableW(L"APPDATA", L"");
    const std::string base = get_base_dir();
    SetEnvironmentVariableW(L"APPDATA", nullptr);
    EXPECT_EQ(get_base_dir(), base);
    SetEnvironmentVariableW(L"APPDATA", saved ? saved->c_str() : nullptr);
    // The user's profile folder, as the shell knows it; not the current one.
    EXPECT_TRUE(fs::is_directory(fs::u8path(base))) << base;
    EXPECT_NE(fs::u8path(base), fs::current_path());
}

TEST(Win32Store, SavesReplaceTheFileAtomicallyWithCrlf) {
    TempAppData env;
    ProfileStore store;
    Profile p;
    p.name = "Fishing";
    p.keys = {"f", "space"};
    store.upsert_profile(p);

    const std::string bytes = read_bytes(env.file());
    EXPECT_NE(bytes.find("\"Fishing\": {\r\n"), std::string::npos);
    for (std::size_t i = bytes.find('\n'); i != std::string::npos; i = bytes.find('\n', i + 1))
        ASSERT_EQ(bytes[i - 1], '\r') << "a bare LF at " << i;
    EXPECT_TRUE(only_the_settings_file(env.file().parent_path()));

    ProfileStore again;
    EXPECT_EQ(again.get_profile("Fishing").keys, (std::vector<std::string>{"f", "space"}));
}

}  // namespace
}  // namespace morvane::test
