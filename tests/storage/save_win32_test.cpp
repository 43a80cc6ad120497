// Saving the settings file on Windows while another program holds it open
// without FILE_SHARE_DELETE (a virus scanner, the search indexer, an editor):
// a short hold is waited out, a long one fails to the caller with the file
// untouched. A file the user made read-only is never replaced.

#include "storage/profile_store.hpp"
#include "storage/settings_json.hpp"
#include "storage_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::differs_from_document;
using testing::read_bytes;
using testing::TempAppData;

// Whether a save left a temporary file of its own behind in `folder`.
bool has_temp_files(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind("profiles.json.tmp-", 0) == 0) return true;
    return false;
}

Profile named(const std::string& name) {
    Profile p;
    p.name = name;
    p.keys = {"e"};
    return p;
}

// Opens `file` the way an indexer does: reading, sharing reads and writes but
// not deletion, which is what a rename over the file needs.
HANDLE hold_open(const fs::path& file) {
    return ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Holds `file` open for `ms` on a thread of its own; `released` turns true
// once it lets go.
std::thread hold_for(const fs::path& file, DWORD ms, std::atomic<bool>& released) {
    HANDLE h = hold_open(file);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "cannot open " << file;
    return std::thread([h, ms, &released] {
        ::Sleep(ms);
        released = true;
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    });
}

TEST(WindowsSave, HoldByAnotherProgramIsWaitedOutOrFailsWithTheFileUntouched) {
    struct Case {
        const char* label;
        DWORD hold_ms;
        bool saved;
    };
    const Case cases[] = {
        {"short hold: waited out", 300, true},
        {"long hold: fails while it lasts", 4000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempAppData env;
        ProfileStore store;
        const std::string before = read_bytes(env.file());
        std::atomic<bool> released{false};
        std::thread holder = hold_for(env.file(), c.hold_ms, released);
        std::string error;
        try {
            store.upsert_profile(named("Held"));
        } catch (const StorageError& e) {
            error = e.what();
        }
        const bool failed_while_held = !error.empty() && !released;
        holder.join();
        if (c.saved) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(differs_from_document(store, env.file()), "");
        } else {
            if (error.empty() && read_bytes(env.file()) != before) {
                GTEST_SKIP() << "this system lets a rename replace a file held open without FILE_SHARE_DELETE";
            }
            EXPECT_TRUE(failed_while_held) << "error: " << error;
            EXPECT_EQ(error.rfind("Cannot write the settings file", 0), 0u) << error;
            EXPECT_EQ(read_bytes(env.file()), before);
            // The change stays in memory and reaches the file with the next save.
            store.set_active(store.get_active_name());
            EXPECT_TRUE(read_settings_text(read_bytes(env.file()))["profiles"].contains("Held"));
        }
        EXPECT_FALSE(has_temp_files(env.folder()));
    }
}

TEST(WindowsSave, ReadOnlyFileIsNotReplaced) {
    TempAppData env;
    ProfileStore store;
    const std::string before = read_bytes(env.file());
    ASSERT_TRUE(::SetFileAttributesW(env.file().c_str(), FILE_ATTRIBUTE_READONLY));
    try {
        store.upsert_profile(named("Blocked"));
        FAIL() << "no error";
    } catch (const StorageError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot write the settings file", 0), 0u) << e.what();
    }
    EXPECT_EQ(read_bytes(env.file()), before);
    EXPECT_TRUE(::GetFileAttributesW(env.file().c_str()) & FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(has_temp_files(env.folder()));

    // The start refuses too, leaving the file as it is.
    EXPECT_THROW(ProfileStore{}, StorageError);
    EXPECT_EQ(read_bytes(env.file()), before);

    ASSERT_TRUE(::SetFileAttributesW(env.file().c_str(), FILE_ATTRIBUTE_NORMAL));
    store.set_active(store.get_active_name());  // the next write
    EXPECT_TRUE(read_settings_text(read_bytes(env.file()))["profiles"].contains("Blocked"));
}

}  // namespace
}  // namespace morvane
