// The real program ended by a termination signal in the middle of a 5 s hold:
// it closes as its window's close button would (the run stops, the held key
// goes up, nothing new is saved) and exits with status 0.

#include "harness/x_harness.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using namespace morvane::e2e;
using namespace std::chrono_literals;

namespace {

std::string dump(const std::vector<XKey>& events) {
    std::string out;
    for (const auto& e : events) out += (e.press ? "  down " : "  up   ") + e.name + " @" + std::to_string(e.server) + "\n";
    return out;
}

bool saw(const std::vector<XKey>& events, const std::string& name, bool press) {
    for (const auto& e : events)
        if (e.name == name && e.press == press) return true;
    return false;
}

// A profile that starts itself and holds `a` for 5 s, one second after launch.
struct HoldingProgram {
    TempDir appdata;
    std::string log = appdata.path() + "/morvane.log";
    KeyRecorder recorder;
    std::optional<Program> morvane;
    std::string saved_at_start;

    void start() {
        ordered_json profile = profile_object({"a"}, 1, true);
        profile["key_mode"] = "hold";
        profile["hold_duration_ms"] = 5000;
        write_settings(appdata.path(), settings_document(profile));
        ASSERT_TRUE(recorder.ok()) << recorder.error();
        ASSERT_TRUE(recorder.wait_focused(3s));
        morvane.emplace(MORVANE_EXE, MORVANE_SOURCE_DIR, appdata.path(), log);
        ASSERT_NE(morvane->wait_window(10s), 0ul) << "the window never appeared\n" << read_file(log);
        ASSERT_TRUE(recorder.wait_focused(3s));
        const auto deadline = Clock::now() + 15s;
        while (!saw(recorder.events(), "a", true) && Clock::now() < deadline && morvane->alive())
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(saw(recorder.events(), "a", true)) << dump(recorder.events()) << read_file(log);
        ASSERT_EQ(key_is_down("a"), std::optional<bool>(true));
        std::this_thread::sleep_for(300ms);  // well inside the hold
        saved_at_start = read_file(settings_path(appdata.path()));
    }
};

struct SignalCase {
    int sig;
    const char* name;
};

class EndedBySignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(EndedBySignal, DuringAHoldReleasesTheKeyAndExitsWithZero) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    HoldingProgram p;
    ASSERT_NO_FATAL_FAILURE(p.start());

    const auto sent = Clock::now();
    ASSERT_EQ(kill(p.morvane->pid(), GetParam().sig), 0);
    const auto status = p.morvane->wait_exit(5s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    ASSERT_TRUE(status) << "still running 5 s after " << GetParam().name << "\n" << read_file(p.log);
    EXPECT_EQ(*status, 0) << read_file(p.log);
    // The close pauses 0.2 s for the worker; the hold had 4.7 s to go.
    EXPECT_LT(took, 1500ms);
    std::printf("%s: ended %lld ms after the signal\n", GetParam().name, static_cast<long long>(took.count()));

    EXPECT_EQ(key_is_down("a"), std::optional<bool>(false));
    std::this_thread::sleep_for(100ms);
    const auto events = p.recorder.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "a") << dump(events);
    EXPECT_FALSE(events.back().press) << "the held key was never released\n" << dump(events);
    EXPECT_EQ(read_file(settings_path(p.appdata.path())), p.saved_at_start);
}

INSTANTIATE_TEST_SUITE_P(TerminationSignals, EndedBySignal,
                         ::testing::Values(SignalCase{SIGTERM, "SIGTERM"}, SignalCase{SIGINT, "SIGINT"},
                                           SignalCase{SIGHUP, "SIGHUP"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EndedBySignal, ASecondSignalWhileClosingEndsAtOnce) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    HoldingProgram p;
    ASSERT_NO_FATAL_FAILURE(p.start());

    // The first starts the close, whose 0.2 s pause the second interrupts.
    ASSERT_EQ(kill(p.morvane->pid(), SIGTERM), 0);
    std::this_thread::sleep_for(30ms);
    ASSERT_EQ(kill(p.morvane->pid(), SIGTERM), 0);
    const auto status = p.morvane->wait_exit(5s);
    ASSERT_TRUE(status) << read_file(p.log);
    EXPECT_EQ(*status, 128 + SIGTERM) << "ended by the signal itself, not by the orderly close";
    // Ended at once, the program could not let go of the key: the test does.
    send_key("a", false);
}

}  // namespace
