// Kills a process in the middle of its saves, again and again: the settings
// file left behind must always be a whole document that the next start takes
// as it is.

#include "storage/profile_store.hpp"
#include "storage/settings_json.hpp"
#include "storage_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Starts the saving helper; unless told not to, waits until its store is
// made.
pid_t start_helper(bool wait_until_ready = true) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(MORVANE_SAVE_LOOP_HELPER, MORVANE_SAVE_LOOP_HELPER, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    if (!wait_until_ready) {
        ::close(out[0]);
        return pid;
    }
    char buf[6] = {};
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    ::close(out[0]);
    if (n <= 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

TEST(AtomicSave, KilledMidSaveLeavesAWholeFile) {
    testing::TempAppData env;
    {
        // Start from a file large enough that a save takes a while.
        ProfileStore seed;
        for (int i = 0; i < 300; ++i) {
            Profile p;
            p.name = "Seed " + std::to_string(i);
            p.keys.assign(10, "space");
            seed.upsert_profile(p);
        }
    }
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 30000);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const pid_t pid = start_helper();
        ASSERT_GT(pid, 0) << "helper did not start";
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "helper ended by itself, status " << status;

        const std::string bytes = testing::read_bytes(env.file());
        ordered_json doc;
        ASSERT_NO_THROW(doc = read_settings_text(bytes)) << "cut-off file of " << bytes.size()
                                                         << " bytes";
        ASSERT_TRUE(doc.is_object() && doc["profiles"].is_object());
        EXPECT_TRUE(doc["profiles"].contains("Seed 299"));
        EXPECT_TRUE(doc["profiles"].contains("Default"));
        ASSERT_TRUE(doc["active"].is_string());
        EXPECT_TRUE(doc["profiles"].contains(doc["active"].get<std::string>()));
    }
    // Nothing was ever taken for damaged.
    for (const auto& e : fs::directory_iterator(env.folder())) {
        EXPECT_EQ(e.path().filename().string().find("damaged"), std::string::npos) << e.path();
    }
}

// The bytes of `file` in one read (a character-wise read of megabytes is
// slow under the sanitizers).
std::string whole_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes(fs::file_size(file), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// Kills the program while it keeps a copy of a large damaged file: every
// copy left behind holds the damaged file whole, and none is ever lost.
TEST(AtomicSave, KilledMidCopyOfADamagedFileLeavesNoCutOffCopy) {
    testing::TempAppData env;
    // Refused at its first bytes, so that the time goes into the copy.
    const std::string damaged = "{\"profiles\": x" + std::string(4 << 20, 'x');
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 4000);
    std::size_t copies_before = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        env.put_file(damaged);
        std::set<std::string> present;
        for (const auto& e : fs::directory_iterator(env.folder())) present.insert(e.path().filename().string());
        const pid_t pid = start_helper(/*wait_until_ready=*/false);
        ASSERT_GT(pid, 0) << "helper did not start";
        // Strike once the copy has begun: its first new file has appeared.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (bool begun = false; !begun && std::chrono::steady_clock::now() < give_up;) {
            for (const auto& e : fs::directory_iterator(env.folder())) {
                begun = begun || present.count(e.path().filename().string()) == 0;
            }
            if (!begun) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(pid, SIGKILL);
        ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);

        std::size_t copies = 0;
        for (const auto& e : fs::directory_iterator(env.folder())) {
            if (e.path().filename().string().rfind("profiles.json.damaged-", 0) != 0) continue;
            ++copies;
            EXPECT_EQ(fs::file_size(e.path()), damaged.size()) << "cut-off copy " << e.path();
        }
        EXPECT_GE(copies, copies_before) << "a copy was lost";
        copies_before = copies;
        // The settings file is the damaged one or a whole new one.
        const std::string now = whole_file(env.file());
        if (now != damaged) {
            EXPECT_NO_THROW(read_settings_text(now)) << "cut-off file of " << now.size() << " bytes";
        }
    }
}

}  // namespace
}  // namespace morvane
