// Kills a process in the middle of its saves, again and again: the settings
// file left behind must always be a whole document that the next start takes
// as it is.

#include "storage/profile_store.hpp"
#include "storage/settings_json.hpp"
#include "temp_appdata_posix.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Starts the saving helper and waits until its store is made.
pid_t start_helper() {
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
    test::TempAppData env;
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

        const std::string bytes = test::read_bytes(env.file());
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

}  // namespace
}  // namespace morvane
