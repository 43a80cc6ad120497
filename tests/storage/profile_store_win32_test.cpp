// The store on Windows: the settings folder under %APPDATA% (also a name
// outside the ANSI code page), the home-folder fallback, CRLF files, and the
// atomic replace through MoveFileExW.

#include "storage/profile_store.hpp"
#include "storage_test_support.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::EnvValue;
using testing::kFreshInstall;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::TempAppData;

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
        EXPECT_EQ(fs::path(fs::u8path(get_config_path())), env.file());
        const std::string bytes = read_bytes(env.file());
        EXPECT_EQ(bytes.size(), 455u);
        EXPECT_EQ(bytes, with_crlf(kFreshInstall));
        EXPECT_TRUE(only_the_settings_file(env.file().parent_path()));
    }
}

TEST(Win32Store, WithoutAppDataTheHomeFolderServes) {
    const ScopedEnv empty("APPDATA", EnvValue());
    const std::string base = get_base_dir();
    testing::set_env("APPDATA", std::nullopt);
    EXPECT_EQ(get_base_dir(), base);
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
}  // namespace morvane
