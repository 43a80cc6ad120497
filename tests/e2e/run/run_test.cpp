// The real program under the real X server: a profile that starts itself
// types its keys into the focused application, one interval apart, until the
// stop key is held, which the application never gets; the profile is saved
// on the way. Keys the layout lacks
// arrive as their keysyms, and the keyboard mapping is as it was once the
// run is over.

#include "harness/x_harness.hpp"

#include <gtest/gtest.h>

// Xlib after gtest: its macros (None, Bool) clash with gtest's names.
#include "support/x_keymap.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

using namespace morvane::e2e;
using namespace std::chrono_literals;

namespace {

std::string dump(const std::vector<XKey>& events) {
    std::string out;
    for (const auto& e : events)
        out += (e.press ? "  down " : "  up   ") + e.name + " @" + std::to_string(e.server) + "\n";
    return out;
}

// The key-downs (press) or key-ups of `name` the recorder has seen.
int count_of(KeyRecorder& recorder, const std::string& name, bool press) {
    int n = 0;
    for (const auto& e : recorder.events()) n += e.name == name && e.press == press;
    return n;
}

bool is_run_key(const XKey& e) { return e.name == "a" || e.name == "b"; }

// Without the server's autorepeat of a key held long: a key-up and a
// key-down of the same key at the same time.
std::vector<XKey> without_repeats(const std::vector<XKey>& events) {
    std::vector<XKey> out;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const XKey& e = events[i];
        if (i + 1 < events.size() && !e.press && events[i + 1].press && events[i + 1].name == e.name &&
            events[i + 1].server == e.server) {
            ++i;
            continue;
        }
        out.push_back(e);
    }
    return out;
}

// The recorder in front and the program started with the settings in
// `appdata`.
struct Launch {
    KeyRecorder recorder;
    std::string log;
    std::optional<Program> morvane;

    void start(const TempDir& appdata) {
        ASSERT_TRUE(recorder.ok()) << recorder.error();
        ASSERT_TRUE(recorder.wait_focused(3s));
        log = appdata.path() + "/morvane.log";
        morvane.emplace(MORVANE_EXE, MORVANE_SOURCE_DIR, appdata.path(), log);
        ASSERT_NE(morvane->wait_window(10s), 0ul) << "the window never appeared\n" << read_file(log);
        // The program's window took the focus when it was shown; the recorder
        // takes it back, like the user clicking into the target application.
        ASSERT_TRUE(recorder.wait_focused(3s));
    }
};

}  // namespace

TEST(EndToEnd, AutoStartTypesKeysIntoFocusedWindowUntilStopKey) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";

    TempDir appdata;
    // Two values out of the form's bounds: the save that START does first
    // stores them clamped, which shows that it happened.
    ordered_json stored = profile_object({"a", "b"}, 1, true);
    stored["interval_max"] = 5;
    stored["smart_jitter_pct"] = 95;
    write_settings(appdata.path(), settings_document(stored));
    ordered_json profile = stored;
    profile["interval_max"] = 10;
    profile["smart_jitter_pct"] = 80;

    Launch launch;
    ASSERT_NO_FATAL_FAILURE(launch.start(appdata));
    KeyRecorder& recorder = launch.recorder;
    Program& morvane = *launch.morvane;
    const std::string& log = launch.log;

    // Auto-start 0.9 s after launch, the first key one interval after that.
    const auto deadline = Clock::now() + 20s;
    auto run_presses = [&] {
        int n = 0;
        for (const auto& e : recorder.events()) n += is_run_key(e) && e.press;
        return n;
    };
    while (run_presses() < 4 && Clock::now() < deadline && morvane.alive()) std::this_thread::sleep_for(20ms);
    ASSERT_GE(run_presses(), 4) << dump(recorder.events()) << read_file(log);

    const int before_stop = run_presses();
    ASSERT_EQ(run("xdotool keydown F12"), 0);
    std::this_thread::sleep_for(400ms);
    ASSERT_EQ(run("xdotool keyup F12"), 0);
    std::this_thread::sleep_for(3s);  // three intervals in which nothing may come
    const auto events = recorder.events();
    ASSERT_TRUE(morvane.alive()) << read_file(log);

    // The run took the stop key: the focused window never got it (only
    // its key-up, when a tap was under way as it went down: that tap's
    // key-up gives the keyboard back to the window).
    for (const auto& e : events) EXPECT_FALSE(e.name == "F12" && e.press) << dump(events);
    // Once the stop key was down, only a key already due may still come.
    EXPECT_LE(run_presses(), before_stop + 1) << dump(events);

    std::vector<XKey> keys;
    for (const auto& e : events)
        if (is_run_key(e)) keys.push_back(e);
    ASSERT_EQ(keys.size() % 2, 0u) << "a key was left down\n" << dump(events);
    for (size_t i = 0; i + 1 < keys.size(); i += 2) {
        SCOPED_TRACE(dump(events));
        const XKey& down = keys[i];
        const XKey& up = keys[i + 1];
        // a, b, a, b ... each a tap of about 30 ms.
        EXPECT_EQ(down.name, (i / 2) % 2 == 0 ? "a" : "b");
        EXPECT_TRUE(down.press);
        EXPECT_FALSE(up.press);
        EXPECT_EQ(up.name, down.name);
        const auto tap = std::int64_t(up.server) - std::int64_t(down.server);
        EXPECT_GE(tap, 15);
        EXPECT_LE(tap, 500);
        if (i + 2 < keys.size()) {
            // The 1 s interval counts from the end of one tap; the loop's
            // 50 ms polling may add a little.
            const auto gap = std::int64_t(keys[i + 2].server) - std::int64_t(up.server);
            EXPECT_GE(gap, 950);
            EXPECT_LE(gap, 2500);
        }
    }

    // The run saved the form into the active profile before it started.
    const auto saved = ordered_json::parse(read_file(settings_path(appdata.path())));
    EXPECT_EQ(saved["active"], "Default");
    EXPECT_EQ(saved["profiles"]["Default"], profile) << saved.dump(2);

    ASSERT_TRUE(morvane.request_close());
    const auto status = morvane.wait_exit(10s);
    ASSERT_TRUE(status) << "the program did not end after its window was closed";
    EXPECT_EQ(*status, 0) << read_file(log);
    EXPECT_EQ(recorder.events().size(), events.size()) << dump(recorder.events());
}

// Key combinations typed into the focused application: ctrl+c as a tap
// (Control_L down, c down, c up, Control_L up, the application seeing ctrl
// held with c), shift+a held for the drawn time with both keys down
// throughout, a combination as the stop key that does nothing with only
// its last key down, and the window closed in the middle of a hold letting
// go of both keys.
TEST(EndToEnd, CombinationsTapHoldAndStopTheRun) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    const auto server_ms = [](const XKey& from, const XKey& to) {
        return std::int64_t(to.server) - std::int64_t(from.server);
    };

    // The tap, and the stop key shift+f12 (the run's keys use no shift).
    {
        TempDir appdata;
        ordered_json profile = profile_object({"ctrl+c"}, 1, true);
        profile["stop_key"] = "shift+f12";
        write_settings(appdata.path(), settings_document(profile));
        Launch launch;
        ASSERT_NO_FATAL_FAILURE(launch.start(appdata));
        KeyRecorder& recorder = launch.recorder;
        Program& morvane = *launch.morvane;
        const auto taps = [&] { return count_of(recorder, "c", false); };
        auto deadline = Clock::now() + 20s;
        while (taps() < 2 && Clock::now() < deadline && morvane.alive()) std::this_thread::sleep_for(20ms);
        ASSERT_GE(taps(), 2) << dump(recorder.events()) << read_file(launch.log);

        // Its last key alone stops nothing: two more taps come.
        ASSERT_TRUE(send_key("F12", true));
        const int before = taps();
        deadline = Clock::now() + 10s;
        while (taps() < before + 2 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
        EXPECT_GE(taps(), before + 2) << "F12 alone stopped the run\n" << dump(recorder.events());
        ASSERT_TRUE(send_key("Shift_L", true));
        const auto stop_down = Clock::now();
        std::this_thread::sleep_for(400ms);
        ASSERT_TRUE(send_key("Shift_L", false));
        ASSERT_TRUE(send_key("F12", false));
        std::this_thread::sleep_for(2500ms);  // more than two intervals in which nothing may come
        ASSERT_TRUE(morvane.alive()) << read_file(launch.log);

        const auto events = recorder.events();
        std::vector<XKey> keys;  // the run's, not the stop key's
        for (const auto& e : events)
            if (e.name == "Control_L" || e.name == "c") keys.push_back(e);
        ASSERT_EQ(keys.size() % 4, 0u) << "a key was left down\n" << dump(events);
        ASSERT_GE(keys.size(), 16u) << dump(events);
        std::vector<std::int64_t> held, lead, trail;
        for (std::size_t i = 0; i + 3 < keys.size(); i += 4) {
            SCOPED_TRACE(dump(events));
            const XKey& ctrl_down = keys[i];
            const XKey& c_down = keys[i + 1];
            const XKey& c_up = keys[i + 2];
            const XKey& ctrl_up = keys[i + 3];
            EXPECT_TRUE(ctrl_down.name == "Control_L" && ctrl_down.press);
            EXPECT_TRUE(c_down.name == "c" && c_down.press);
            EXPECT_TRUE(c_up.name == "c" && !c_up.press);
            EXPECT_TRUE(ctrl_up.name == "Control_L" && !ctrl_up.press);
            // The application reads ctrl+c.
            EXPECT_NE(c_down.state & ControlMask, 0u);
            EXPECT_EQ(c_down.state & ShiftMask, 0u);
            // The key itself a tap of about 30 ms, ctrl around it.
            held.push_back(server_ms(c_down, c_up));
            lead.push_back(server_ms(ctrl_down, c_down));
            trail.push_back(server_ms(c_up, ctrl_up));
            EXPECT_GE(held.back(), 15);
            EXPECT_LE(held.back(), 500);
            EXPECT_GE(lead.back(), 0);
            EXPECT_GE(trail.back(), 0);
            // Nothing begun once the whole stop key was down but a tap already due.
            EXPECT_LT(ctrl_down.at, stop_down + 300ms);
        }
        std::sort(held.begin(), held.end());
        std::sort(lead.begin(), lead.end());
        std::sort(trail.begin(), trail.end());
        std::printf("figure: e2e_x11_chord_tap_ctrl_c_ms key_down_to_up median=%lld max=%lld "
                    "ctrl_down_to_key_down median=%lld max=%lld key_up_to_ctrl_up median=%lld max=%lld n=%zu\n",
                    (long long)held[held.size() / 2], (long long)held.back(), (long long)lead[lead.size() / 2],
                    (long long)lead.back(), (long long)trail[trail.size() / 2], (long long)trail.back(), held.size());
        ASSERT_TRUE(morvane.request_close());
        EXPECT_EQ(morvane.wait_exit(10s), std::optional<int>(0)) << read_file(launch.log);
    }

    // The hold, and the window closed in the middle of one.
    {
        TempDir appdata;
        ordered_json profile = profile_object({"shift+a"}, 1, true);
        profile["key_mode"] = "hold";
        profile["hold_duration_ms"] = 500;
        write_settings(appdata.path(), settings_document(profile));
        Launch launch;
        ASSERT_NO_FATAL_FAILURE(launch.start(appdata));
        KeyRecorder& recorder = launch.recorder;
        Program& morvane = *launch.morvane;
        const auto count = [&](const char* name, bool press) {
            int n = 0;
            for (const auto& e : without_repeats(recorder.events())) n += e.name == name && e.press == press;
            return n;
        };
        // Two whole holds, then the window closed inside the third.
        const auto deadline = Clock::now() + 25s;
        while (count("Shift_L", true) < 3 && Clock::now() < deadline && morvane.alive())
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(count("Shift_L", true), 3) << dump(recorder.events()) << read_file(launch.log);
        ASSERT_TRUE(morvane.request_close());
        EXPECT_EQ(morvane.wait_exit(10s), std::optional<int>(0)) << read_file(launch.log);
        std::this_thread::sleep_for(200ms);
        const auto events = without_repeats(recorder.events());
        ASSERT_EQ(events.size(), 12u) << dump(recorder.events());
        std::vector<std::int64_t> held;
        for (std::size_t i = 0; i < events.size(); i += 4) {
            SCOPED_TRACE(dump(events));
            EXPECT_TRUE(events[i].name == "Shift_L" && events[i].press);
            EXPECT_TRUE(events[i + 1].name == "a" && events[i + 1].press);
            EXPECT_NE(events[i + 1].state & ShiftMask, 0u);
            EXPECT_TRUE(events[i + 2].name == "a" && !events[i + 2].press);
            EXPECT_TRUE(events[i + 3].name == "Shift_L" && !events[i + 3].press);
            // Both keys held for the drawn 500 ms; the last hold was cut
            // short by the window's closing.
            if (i == 8) continue;
            held.push_back(server_ms(events[i + 1], events[i + 2]));
            EXPECT_GE(server_ms(events[i], events[i + 3]), 490);
            EXPECT_GE(held.back(), 490);
            EXPECT_LE(held.back(), 1000);
        }
        std::printf("figure: e2e_x11_chord_hold_shift_a_500ms_ms key_down_to_up %lld %lld\n", (long long)held[0],
                    (long long)held[1]);
    }
}

// F13 and F24 (not on the X server's default layout) and é (not on a US
// one) reach the focused application as those keys, on keycodes Morvane
// borrows for the run; once the run is over, by the stop key or by closing
// the window, the keyboard mapping is what it was.
TEST(EndToEnd, KeysTheLayoutLacksArriveAndTheKeymapIsPutBack) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    const morvane::testing::XKeymap before = morvane::testing::XKeymap::of(dpy);
    const std::vector<std::string> keysyms = {"F13", "F24", "eacute"};
    for (const auto& name : keysyms) {
        ASSERT_EQ(XKeysymToKeycode(dpy, XStringToKeysym(name.c_str())), 0) << name << " is on the layout already";
    }

    struct Ending {
        const char* name;
        // The program has ended with it, and the mapping must be back at once.
        bool program_ends;
        // Ends the run; false when that failed.
        std::function<bool(Program&)> end;
    };
    const std::vector<Ending> endings = {
        {"stop_key", false,
         [](Program&) {
             const bool down = run("xdotool keydown F12") == 0;
             std::this_thread::sleep_for(400ms);
             return down && run("xdotool keyup F12") == 0;
         }},
        {"window_closed", true,
         [](Program& p) { return p.request_close() && p.wait_exit(10s) == std::optional<int>(0); }},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        TempDir appdata;
        write_settings(appdata.path(), settings_document(profile_object({"f13", "f24", "\xC3\xA9"}, 1, true)));
        Launch launch;
        ASSERT_NO_FATAL_FAILURE(launch.start(appdata));
        KeyRecorder& recorder = launch.recorder;
        Program& morvane = *launch.morvane;
        const std::string& log = launch.log;

        const auto arrived = [&] {
            std::set<std::string> names;
            for (const auto& e : recorder.events())
                if (!e.press) names.insert(e.name);
            return names;
        };
        const auto deadline = Clock::now() + 20s;
        while (arrived().size() < keysyms.size() && Clock::now() < deadline && morvane.alive())
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(ending.end(morvane)) << read_file(log);
        const auto events = recorder.events();
        // Each key down and up again under its own keysym, in the order of
        // the list; nothing under no keysym.
        std::vector<XKey> keys;
        for (const auto& e : events)
            if (e.name != "F12") keys.push_back(e);
        ASSERT_GE(keys.size(), 2 * keysyms.size()) << dump(events) << read_file(log);
        for (std::size_t i = 0; i + 1 < keys.size(); i += 2) {
            SCOPED_TRACE(dump(events));
            EXPECT_EQ(keys[i].name, keysyms[(i / 2) % keysyms.size()]);
            EXPECT_TRUE(keys[i].press);
            EXPECT_EQ(keys[i + 1].name, keys[i].name);
            EXPECT_FALSE(keys[i + 1].press);
        }

        // The mapping as it was: at once when the program has ended, a few
        // seconds after the run when it lives on.
        const auto ended = Clock::now();
        while (!ending.program_ends && morvane::testing::XKeymap::of(dpy) != before && Clock::now() - ended < 20s)
            std::this_thread::sleep_for(50ms);
        const auto after = morvane::testing::XKeymap::of(dpy);
        EXPECT_EQ(after, before) << after.changes_since(before);
        std::printf("figure: e2e_keymap_put_back_after_%s_ms %lld\n", ending.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ended).count()));
        if (!ending.program_ends) {
            ASSERT_TRUE(morvane.request_close());
            EXPECT_EQ(morvane.wait_exit(10s), std::optional<int>(0)) << read_file(log);
        }
    }
    XCloseDisplay(dpy);
}

// A profile that waits for its start key: F9 starts the run in the window
// that does not start by itself, and the focused application never gets
// it; the run presses its key exactly three times, its limit, and ends by
// itself with the window still open, stopped; F9 then starts it again.
TEST(EndToEnd, TheStartKeyStartsARunThatEndsAtItsPressLimit) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    TempDir appdata;
    ordered_json profile = profile_object({"a"}, 1, false);
    profile["max_presses"] = 3;
    profile["start_key"] = "f9";
    write_settings(appdata.path(), settings_document(profile));
    Launch launch;
    ASSERT_NO_FATAL_FAILURE(launch.start(appdata));
    const auto presses = [&] { return count_of(launch.recorder, "a", true); };
    Program& morvane = *launch.morvane;
    const auto status = [&] {
        return run_program(MORVANE_EXE, {"--status"}, MORVANE_SOURCE_DIR, appdata.path(), 10s).out;
    };
    // Nothing starts by itself.
    std::this_thread::sleep_for(2500ms);
    ASSERT_EQ(presses(), 0) << dump(launch.recorder.events());

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(send_key("F9", true));
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(send_key("F9", false));
        const auto deadline = Clock::now() + 20s;
        while (presses() < 3 * round && Clock::now() < deadline && morvane.alive()) std::this_thread::sleep_for(20ms);
        ASSERT_EQ(presses(), 3 * round) << dump(launch.recorder.events()) << read_file(launch.log);
        // Three intervals more: the run has ended at its limit.
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(presses(), 3 * round) << dump(launch.recorder.events());
        ASSERT_TRUE(morvane.alive()) << read_file(launch.log);
        EXPECT_EQ(status(), "stopped Default\n");
    }
    EXPECT_EQ(count_of(launch.recorder, "F9", true), 0) << dump(launch.recorder.events());

    ASSERT_TRUE(morvane.request_close());
    EXPECT_EQ(morvane.wait_exit(10s), std::optional<int>(0)) << read_file(launch.log);
}
