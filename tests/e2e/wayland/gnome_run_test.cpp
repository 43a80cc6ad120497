// The real program on a headless GNOME (mutter, no X server): a profile that
// starts itself types its keys into the focused native Wayland window
// through Mutter's RemoteDesktop, and a key held when the program is told
// to end comes up before it exits.

#include "compositor.hpp"
#include "harness/x_harness.hpp"
#include "recorder_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace morvane::e2e;
using morvane::e2e::wayland::Compositor;
using morvane::e2e::wayland::WaylandKey;
using morvane::e2e::wayland::WaylandRecorder;
using morvane::e2e::wayland::dump;
using namespace std::chrono_literals;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

std::vector<WaylandKey> letters(const std::vector<WaylandKey>& keys) {
    std::vector<WaylandKey> out;
    for (const auto& k : keys)
        if (k.keysym == 'a' || k.keysym == 'b') out.push_back(k);
    return out;
}

// Mutter, the program with `profile` as a client of it (the program's own
// environment is the session's: WAYLAND_DISPLAY, XWayland's DISPLAY, the
// session bus), and the recorder window in front of the program's own
// window, which takes the focus when it maps.
struct GnomeProgram {
    std::unique_ptr<Compositor> mutter;
    TempDir appdata;
    std::string log = appdata.path() + "/morvane.log";
    std::optional<WaylandRecorder> first, front;
    std::optional<Program> morvane;

    void start(const ordered_json& profile) {
        ASSERT_NO_THROW(mutter = Compositor::start(Compositor::Kind::mutter));
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "QT_QPA_PLATFORM"}) ::unsetenv(name);
        for (const auto& [name, value] : mutter->client_env()) ::setenv(name.c_str(), value.c_str(), 1);
        write_settings(appdata.path(), settings_document(profile));
        first.emplace(*mutter, MORVANE_WAYLAND_RECORDER);
        ASSERT_TRUE(first->wait_focused(15s)) << first->log() << mutter->log();
        morvane.emplace(MORVANE_EXE, MORVANE_SOURCE_DIR, appdata.path(), log);
        const auto end = Clock::now() + 15s;
        while (first->focused() && Clock::now() < end && morvane->alive()) std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(first->focused()) << "the program's window never appeared\n" << read_file(log);
        // A window mapped after the program's has the focus, as if the user
        // had clicked into the target application.
        front.emplace(*mutter, MORVANE_WAYLAND_RECORDER);
        ASSERT_TRUE(front->wait_focused(15s)) << front->log() << mutter->log();
    }

    bool wait_letters(size_t n, std::chrono::seconds timeout) {
        const auto end = Clock::now() + timeout;
        while (letters(front->events()).size() < n && Clock::now() < end && morvane->alive())
            std::this_thread::sleep_for(10ms);
        return letters(front->events()).size() >= n;
    }
};

TEST(GnomeEndToEnd, AutoStartTypesKeysIntoTheFocusedWaylandWindow) {
    GnomeProgram g;
    ASSERT_NO_FATAL_FAILURE(g.start(profile_object({"a", "b"}, 1, true)));
    ASSERT_TRUE(g.wait_letters(8, 20s)) << dump(g.front->events()) << read_file(g.log);

    const auto keys = letters(g.front->events());
    std::vector<double> gaps;
    for (size_t i = 0; i + 1 < keys.size(); i += 2) {
        SCOPED_TRACE(dump(keys));
        const WaylandKey& down = keys[i];
        const WaylandKey& up = keys[i + 1];
        // a, b, a, b ... each a tap of about 30 ms.
        EXPECT_EQ(down.keysym, (i / 2) % 2 == 0 ? 'a' : 'b');
        EXPECT_TRUE(down.press);
        EXPECT_FALSE(up.press);
        EXPECT_EQ(up.keysym, down.keysym);
        const double tap = ms_between(down.at, up.at);
        EXPECT_GE(tap, 15);
        EXPECT_LE(tap, 150);
        if (i + 2 < keys.size()) {
            const double gap = ms_between(up.at, keys[i + 2].at);
            EXPECT_GE(gap, 950);
            EXPECT_LE(gap, 2500);
            gaps.push_back(gap);
        }
    }
    EXPECT_TRUE(g.first->events().empty() || letters(g.first->events()).empty())
        << "keys went to the window behind:\n" << dump(g.first->events());
    if (!gaps.empty()) {
        std::sort(gaps.begin(), gaps.end());
        std::printf("figure: gnome_program_interval_1s_ms median=%.0f min=%.0f max=%.0f n=%zu\n",
                    gaps[gaps.size() / 2], gaps.front(), gaps.back(), gaps.size());
    }

    ASSERT_EQ(::kill(g.morvane->pid(), SIGTERM), 0);
    const auto status = g.morvane->wait_exit(10s);
    ASSERT_TRUE(status) << "the program did not end on SIGTERM";
    EXPECT_EQ(*status, 0) << read_file(g.log);
    const auto after = letters(g.front->events());
    ASSERT_FALSE(after.empty());
    EXPECT_FALSE(after.back().press) << "a key was left down\n" << dump(after);
}

// No Wayland interface tells a client about keys meant for others: the stop
// key is read through XWayland, which sees keys sent to it (here by XTest,
// as a key pressed while an X11 window has the focus).
TEST(GnomeEndToEnd, StopKeySeenThroughXWaylandEndsTheRun) {
    GnomeProgram g;
    ASSERT_NO_FATAL_FAILURE(g.start(profile_object({"a"}, 1, true)));
    ASSERT_FALSE(g.mutter->x_display().empty()) << "mutter started no XWayland\n" << g.mutter->log();
    ASSERT_TRUE(g.wait_letters(4, 20s)) << dump(g.front->events()) << read_file(g.log);

    const auto stop = Clock::now();
    ASSERT_EQ(run("xdotool keydown F12"), 0);  // DISPLAY and XAUTHORITY are XWayland's
    std::this_thread::sleep_for(400ms);
    ASSERT_EQ(run("xdotool keyup F12"), 0);
    std::this_thread::sleep_for(3s);  // three intervals in which nothing may come
    ASSERT_TRUE(g.morvane->alive()) << read_file(g.log);

    const auto keys = letters(g.front->events());
    ASSERT_EQ(keys.size() % 2, 0u) << "a key was left down\n" << dump(keys);
    // Only a key already due when the stop key went down may still come
    // (the stop key is sampled every 50 ms).
    for (const auto& k : keys) {
        if (k.press) {
            EXPECT_LE(ms_between(stop, k.at), 300.0) << dump(keys);
        }
    }
    // The stop key itself never reached the Wayland window.
    for (const auto& k : g.front->events()) EXPECT_NE(k.keysym, 0xffc9u) << dump(g.front->events());
}

TEST(GnomeEndToEnd, KeyHeldWhenTheProgramEndsComesUp) {
    GnomeProgram g;
    ordered_json profile = profile_object({"a"}, 1, true);
    profile["key_mode"] = "hold";
    profile["hold_duration_ms"] = 8000;
    ASSERT_NO_FATAL_FAILURE(g.start(profile));
    ASSERT_TRUE(g.wait_letters(1, 20s)) << dump(g.front->events()) << read_file(g.log);
    std::this_thread::sleep_for(300ms);  // well inside the hold
    ASSERT_EQ(letters(g.front->events()).size(), 1u) << dump(g.front->events());

    const auto asked = Clock::now();
    ASSERT_EQ(::kill(g.morvane->pid(), SIGTERM), 0);
    const auto status = g.morvane->wait_exit(10s);
    ASSERT_TRUE(status) << "the program did not end on SIGTERM";
    EXPECT_EQ(*status, 0) << read_file(g.log);
    std::this_thread::sleep_for(200ms);

    const auto keys = letters(g.front->events());
    ASSERT_EQ(keys.size(), 2u) << "the held key did not come up\n" << dump(g.front->events()) << read_file(g.log);
    EXPECT_TRUE(keys[0].press);
    EXPECT_FALSE(keys[1].press);
    // Up on the way out, long before the hold would have ended.
    const double up_after_ms = ms_between(asked, keys[1].at);
    EXPECT_LT(up_after_ms, 5000.0);
    std::printf("figure: gnome_program_release_on_exit_ms %.1f\n", up_after_ms);
}

}  // namespace
