// The real program on a headless GNOME (mutter, no X server): a profile that
// starts itself types its keys into the focused native Wayland window
// through Mutter's RemoteDesktop, and a key held when the program is told
// to end comes up before it exits.

#include "harness/x_harness.hpp"
#include "mutter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <thread>

using namespace morvane::e2e;
using namespace std::chrono_literals;

namespace {

std::vector<WaylandKey> letters(const std::vector<WaylandKey>& keys) {
    std::vector<WaylandKey> out;
    for (const auto& k : keys)
        if (k.keysym == 'a' || k.keysym == 'b') out.push_back(k);
    return out;
}

// Mutter, the program with `profile`, and the recorder window in front of
// the program's own window (which takes the focus when it maps).
struct GnomeProgram {
    HeadlessMutter mutter;
    TempDir appdata;
    std::string log = appdata.path() + "/morvane.log";
    std::optional<RecorderProcess> first, front;
    std::optional<Program> morvane;

    void start(const ordered_json& profile) {
        ASSERT_TRUE(mutter.ok()) << mutter.error();
        mutter.enter();
        write_settings(appdata.path(), settings_document(profile));
        first.emplace(MORVANE_RECORDER);
        ASSERT_TRUE(first->wait_focused(15s)) << first->output() << mutter.log();
        morvane.emplace(MORVANE_EXE, MORVANE_SOURCE_DIR, appdata.path(), log);
        ASSERT_TRUE(first->wait_lost_focus(15s)) << "the program's window never appeared\n" << read_file(log);
        // A window mapped after the program's has the focus, as if the user
        // had clicked into the target application.
        front.emplace(MORVANE_RECORDER);
        ASSERT_TRUE(front->wait_focused(15s)) << front->output() << mutter.log();
    }

    bool wait_letters(size_t n, std::chrono::seconds timeout) {
        const auto end = Clock::now() + timeout;
        while (letters(front->keys()).size() < n && Clock::now() < end && morvane->alive())
            std::this_thread::sleep_for(10ms);
        return letters(front->keys()).size() >= n;
    }
};

TEST(GnomeEndToEnd, AutoStartTypesKeysIntoTheFocusedWaylandWindow) {
    GnomeProgram g;
    ASSERT_NO_FATAL_FAILURE(g.start(profile_object({"a", "b"}, 1, true)));
    ASSERT_TRUE(g.wait_letters(8, 20s)) << dump(g.front->keys()) << read_file(g.log);

    const auto keys = letters(g.front->keys());
    std::vector<double> gaps;
    for (size_t i = 0; i + 1 < keys.size(); i += 2) {
        SCOPED_TRACE(dump(keys));
        const WaylandKey& down = keys[i];
        const WaylandKey& up = keys[i + 1];
        // a, b, a, b ... each a tap of about 30 ms.
        EXPECT_EQ(down.keysym, (i / 2) % 2 == 0 ? 'a' : 'b');
        EXPECT_TRUE(down.down);
        EXPECT_FALSE(up.down);
        EXPECT_EQ(up.keysym, down.keysym);
        const auto tap = std::int64_t(up.compositor_ms) - std::int64_t(down.compositor_ms);
        EXPECT_GE(tap, 15);
        EXPECT_LE(tap, 150);
        if (i + 2 < keys.size()) {
            const auto gap = std::int64_t(keys[i + 2].compositor_ms) - std::int64_t(up.compositor_ms);
            EXPECT_GE(gap, 950);
            EXPECT_LE(gap, 2500);
            gaps.push_back(double(gap));
        }
    }
    EXPECT_TRUE(g.first->keys().empty() || letters(g.first->keys()).empty())
        << "keys went to the window behind:\n" << dump(g.first->keys());
    if (!gaps.empty()) {
        std::sort(gaps.begin(), gaps.end());
        std::printf("figure: gnome_program_interval_1s_ms median=%.0f min=%.0f max=%.0f n=%zu\n",
                    gaps[gaps.size() / 2], gaps.front(), gaps.back(), gaps.size());
    }

    ASSERT_EQ(::kill(g.morvane->pid(), SIGTERM), 0);
    const auto status = g.morvane->wait_exit(10s);
    ASSERT_TRUE(status) << "the program did not end on SIGTERM";
    EXPECT_EQ(*status, 0) << read_file(g.log);
    const auto after = letters(g.front->keys());
    ASSERT_FALSE(after.empty());
    EXPECT_FALSE(after.back().down) << "a key was left down\n" << dump(after);
}

TEST(GnomeEndToEnd, KeyHeldWhenTheProgramEndsComesUp) {
    GnomeProgram g;
    ordered_json profile = profile_object({"a"}, 1, true);
    profile["key_mode"] = "hold";
    profile["hold_duration_ms"] = 8000;
    ASSERT_NO_FATAL_FAILURE(g.start(profile));
    ASSERT_TRUE(g.wait_letters(1, 20s)) << dump(g.front->keys()) << read_file(g.log);
    std::this_thread::sleep_for(300ms);  // well inside the hold
    ASSERT_EQ(letters(g.front->keys()).size(), 1u) << dump(g.front->keys());

    const auto asked = monotonic_us();
    ASSERT_EQ(::kill(g.morvane->pid(), SIGTERM), 0);
    const auto status = g.morvane->wait_exit(10s);
    ASSERT_TRUE(status) << "the program did not end on SIGTERM";
    EXPECT_EQ(*status, 0) << read_file(g.log);
    std::this_thread::sleep_for(200ms);

    const auto keys = letters(g.front->keys());
    ASSERT_EQ(keys.size(), 2u) << "the held key did not come up\n" << dump(g.front->keys()) << read_file(g.log);
    EXPECT_TRUE(keys[0].down);
    EXPECT_FALSE(keys[1].down);
    // Up on the way out, long before the hold would have ended.
    const double up_after_ms = double(keys[1].monotonic_us - asked) / 1000.0;
    EXPECT_LT(up_after_ms, 5000.0);
    std::printf("figure: gnome_program_release_on_exit_ms %.1f\n", up_after_ms);
}

}  // namespace
