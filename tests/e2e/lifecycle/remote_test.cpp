// The real program driven from its command line, as a desktop shortcut
// would: --start, --status, --toggle, --profile and --stop against the
// running window, --start with none running, and a refusal; from a shell
// whose runtime folder differs from the window's; and text from outside
// echoed to the terminal only with its control characters escaped.

#include "harness/x_harness.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

using namespace morvane::e2e;
using namespace std::chrono_literals;

namespace {

int presses_of(const KeyRecorder& r, const std::string& key) {
    int n = 0;
    for (const auto& e : r.events()) n += e.name == key && e.press;
    return n;
}

bool wait_presses(const KeyRecorder& r, const std::string& key, int n, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (presses_of(r, key) < n && Clock::now() < end) std::this_thread::sleep_for(20ms);
    return presses_of(r, key) >= n;
}

struct Remote {
    const TempDir& appdata;
    Finished operator()(std::vector<std::string> args) const {
        return run_program(MORVANE_EXE, args, MORVANE_SOURCE_DIR, appdata.path(), 10s);
    }
};

}  // namespace

TEST(RemoteControl, StartStatusToggleAndAnUnknownProfile) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    TempDir appdata;
    write_settings(appdata.path(), settings_document(profile_object({"a"}, 1, false)));
    KeyRecorder recorder;
    ASSERT_TRUE(recorder.ok()) << recorder.error();
    const std::string log = appdata.path() + "/morvane.log";
    Program morvane(MORVANE_EXE, MORVANE_SOURCE_DIR, appdata.path(), log);
    ASSERT_NE(morvane.wait_window(10s), 0ul) << read_file(log);
    ASSERT_TRUE(recorder.wait_focused(3s));
    const Remote remote{appdata};

    Finished r = remote({"--status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "stopped Default\n");

    r = remote({"--start"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(r.took, 2s);
    ASSERT_TRUE(wait_presses(recorder, "a", 2, 6s)) << read_file(log);

    r = remote({"--status"});
    EXPECT_EQ(r.out, "running Default\n") << r.err;
    // The window counts a press once its report has come from the worker,
    // a moment after the window in front saw the key.
    const auto counted_by = std::chrono::steady_clock::now() + 5s;
    do {
        r = remote({"--status", "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
    } while (r.status == 0 && ordered_json::parse(r.out)["presses"].get<int>() < 2 &&
             std::chrono::steady_clock::now() < counted_by);
    {
        const auto j = ordered_json::parse(r.out);
        EXPECT_EQ(j["state"], "running");
        EXPECT_EQ(j["profile"], "Default");
        EXPECT_GE(j["presses"].get<int>(), 2);
        EXPECT_EQ(j["not_delivered"], 0);
        EXPECT_EQ(j["way_in"], "x11");
        EXPECT_EQ(j["reaches"], "all");
    }
    r = remote({"--start"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "morvane: Engine already running\n");

    r = remote({"--toggle"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto end = Clock::now() + 3s;
    while ((r = remote({"--status"})).out != "stopped Default\n" && Clock::now() < end) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(r.out, "stopped Default\n");
    const int presses = presses_of(recorder, "a");
    const std::string settings = read_file(settings_path(appdata.path()));

    r = remote({"--profile", "Nope", "--start"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Unknown profile: 'Nope'"), std::string::npos) << r.err;
    std::this_thread::sleep_for(1500ms);  // more than an interval: no key may come
    EXPECT_EQ(presses_of(recorder, "a"), presses);
    EXPECT_EQ(remote({"--status"}).out, "stopped Default\n");
    EXPECT_EQ(read_file(settings_path(appdata.path())), settings);

    ASSERT_TRUE(morvane.request_close());
    const auto rc = morvane.wait_exit(10s);
    ASSERT_TRUE(rc);
    EXPECT_EQ(*rc, 0);
    EXPECT_EQ(remote({"--status"}).out, "not running\n");
    r = remote({"--status", "--json"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, R"({"state":"not running","profile":null,"presses":0,"not_delivered":0,"runtime_seconds":0,)"
                     R"("way_in":null,"reaches":null})"
                     "\n");
}

// A disk that is full when --start saves the form: the request is refused
// with the reason and exit code 1, and nothing starts.
TEST(RemoteControl, AFullDiskRefusesTheStart) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system for the settings needs root";
    TempDir appdata;
    const std::string folder = appdata.path() + "/Morvane";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(mount("morvane-test", folder.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{folder};
    write_settings(appdata.path(), settings_document(profile_object({"a"}, 1, false)));
    const std::string log = appdata.path() + "/morvane.log";
    Program morvane(MORVANE_EXE, MORVANE_SOURCE_DIR, appdata.path(), log);
    ASSERT_NE(morvane.wait_window(10s), 0ul) << read_file(log);
    {
        // Fill what is left.
        std::FILE* f = std::fopen((folder + "/filler").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
        }
        std::fclose(f);
    }
    const Finished r = Remote{appdata}({"--start"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("morvane: Save failed: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(Remote{appdata}({"--status"}).out, "stopped Default\n");
    ASSERT_EQ(kill(morvane.pid(), SIGTERM), 0);  // the window's box is still open
    const auto rc = morvane.wait_exit(10s);
    ASSERT_TRUE(rc);
}

TEST(RemoteControl, StartWithNoneRunningOpensTheWindowAndStarts) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    TempDir appdata;
    write_settings(appdata.path(), settings_document(profile_object({"b"}, 1, false)));
    KeyRecorder recorder;
    ASSERT_TRUE(recorder.ok()) << recorder.error();
    const std::string log = appdata.path() + "/morvane.log";
    const auto started = Clock::now();
    Program morvane(MORVANE_EXE, MORVANE_SOURCE_DIR, appdata.path(), log, {"--start"});
    ASSERT_NE(morvane.wait_window(10s), 0ul) << read_file(log);
    ASSERT_TRUE(recorder.wait_focused(3s));
    // No auto-start in the profile: the run comes from --start, its first key
    // one interval after the window is up.
    ASSERT_TRUE(wait_presses(recorder, "b", 1, 6s)) << read_file(log);
    EXPECT_LT(Clock::now() - started, 5s);
    const Remote remote{appdata};
    EXPECT_EQ(remote({"--status"}).out, "running Default\n");
    EXPECT_EQ(remote({"--stop"}).status, 0);
    ASSERT_TRUE(morvane.request_close());
    const auto rc = morvane.wait_exit(10s);
    ASSERT_TRUE(rc);
    EXPECT_EQ(*rc, 0);
}

TEST(RemoteControl, EmptyKeysInTheFormAreRefusedWithTheMessage) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    TempDir appdata;
    write_settings(appdata.path(), settings_document(profile_object({" "}, 1, false)));
    const std::string log = appdata.path() + "/morvane.log";
    Program morvane(MORVANE_EXE, MORVANE_SOURCE_DIR, appdata.path(), log);
    ASSERT_NE(morvane.wait_window(10s), 0ul) << read_file(log);

    const Finished r = Remote{appdata}({"--start"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "morvane: Keys list cannot be empty. Example: e, space, f1\n");
    EXPECT_LT(r.took, 2s);

    // The window shows START's boxes meanwhile; a termination signal still
    // closes it in order.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(kill(morvane.pid(), SIGTERM), 0);
    const auto rc = morvane.wait_exit(5s);
    ASSERT_TRUE(rc) << "still open with its boxes";
    EXPECT_EQ(*rc, 0);
}

TEST(RemoteControl, UsageErrorsHelpAndVersion) {
    TempDir appdata;
    const Remote remote{appdata};
    Finished r = remote({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: morvane [options]\n", 0), 0u) << r.out;
    for (const char* part : {"--start", "--stop", "--toggle", "--status", "--profile <NAME>", "Exit codes:"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    r = remote({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("morvane ", 0), 0u) << r.out;
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--bogus"}, {"--start", "--stop"}, {"--profile", "Default"}, {"--profile", "Default", "--status"},
             {"somefile"}, {"--profile"}, {"--json"}, {"--start", "--json"}}) {
        r = remote(bad);
        EXPECT_EQ(r.status, 2) << bad.front();
        EXPECT_NE(r.err.find("morvane: "), std::string::npos) << r.err;
    }
    // None of them made a settings folder's file or started anything.
    EXPECT_FALSE(std::filesystem::exists(settings_path(appdata.path())));
}

// A shell whose XDG_RUNTIME_DIR differs from the window's (su, ssh, cron)
// finds the window through the socket recorded in the lock file.
TEST(RemoteControl, AShellWithAnotherRuntimeFolderFindsTheWindow) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    TempDir appdata;
    write_settings(appdata.path(), settings_document(profile_object({"a"}, 60, false)));
    const morvane::testing::TempFolder windows_runtime("morvane-e2e-run");
    const morvane::testing::TempFolder other_runtime("morvane-e2e-run");
    for (const auto* f : {&windows_runtime, &other_runtime}) ASSERT_EQ(chmod(f->str().c_str(), 0700), 0);
    const std::string log = appdata.path() + "/morvane.log";
    std::optional<Program> morvane;
    {
        const morvane::testing::ScopedEnv env("XDG_RUNTIME_DIR", windows_runtime.path().native());
        morvane.emplace(MORVANE_EXE, MORVANE_SOURCE_DIR, appdata.path(), log);
        ASSERT_NE(morvane->wait_window(10s), 0ul) << read_file(log);
    }
    const Remote remote{appdata};
    for (const std::optional<std::string>& runtime : {std::optional<std::string>(), std::optional(other_runtime.str())}) {
        SCOPED_TRACE(runtime.value_or("(unset)"));
        const morvane::testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime);
        Finished r = remote({"--status"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "stopped Default\n");
        r = remote({"--start"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(remote({"--status"}).out, "running Default\n");
        EXPECT_EQ(remote({"--stop"}).status, 0);
        const auto end = Clock::now() + 3s;
        while ((r = remote({"--status"})).out != "stopped Default\n" && Clock::now() < end)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(r.out, "stopped Default\n");
    }
    ASSERT_TRUE(morvane->request_close());
    const auto rc = morvane->wait_exit(10s);
    ASSERT_TRUE(rc);
    EXPECT_EQ(*rc, 0);
}

// Text from outside (a profile name, an option) reaches the terminal with
// its control characters escaped, whether a window answers or the program
// itself refuses.
TEST(RemoteControl, ControlCharactersReachTheTerminalEscaped) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    TempDir appdata;
    write_settings(appdata.path(), settings_document(profile_object({"a"}, 60, false)));
    const Remote remote{appdata};
    const std::string name = "x\x1b]0;t\x07";
    const std::string shown = "Unknown profile: 'x\\x1b]0;t\\x07'";

    // None running: the program opens its window, finds no such profile and
    // ends.
    Finished r = remote({"--start", "--profile", name});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("morvane: " + shown + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;

    const std::string log = appdata.path() + "/morvane.log";
    Program morvane(MORVANE_EXE, MORVANE_SOURCE_DIR, appdata.path(), log);
    ASSERT_NE(morvane.wait_window(10s), 0ul) << read_file(log);
    r = remote({"--start", "--profile", name});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "morvane: " + shown + "\n");
    r = remote({"--bogus\x1b[2J", "--status"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("morvane: Unknown option 'bogus\\x1b[2J'.", 0), 0u) << r.err;
    ASSERT_TRUE(morvane.request_close());
    ASSERT_TRUE(morvane.wait_exit(10s));
}
