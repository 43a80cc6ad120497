// The real program on a Wayland desktop (headless sway, kwin and mutter,
// each with XWayland): a profile that starts itself (on mutter: started with
// --start) types its keys into a native Wayland window, in order, each a tap
// of about 30 ms; the stop key
// typed where XWayland sees it ends the run; and a program ended in the
// middle of a long hold lets go of the key on its way out.

#include "compositor.hpp"
#include "recorder_client.hpp"

#include "harness/x_harness.hpp"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

using namespace morvane::e2e::wayland;
using namespace std::chrono_literals;
using morvane::e2e::ordered_json;
using morvane::e2e::TempDir;

namespace {

// Whether `w` or a window below it (kwin puts a frame and a wrapper around
// each) is a
// mapped window of process `pid`.
bool window_of(Display* d, Window w, Atom pid_atom, pid_t pid, int depth) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    XWindowAttributes wa;
    bool found = XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
                     Success &&
                 data && count == 1 && *reinterpret_cast<long*>(data) == pid && XGetWindowAttributes(d, w, &wa) &&
                 wa.map_state == IsViewable;
    if (data) XFree(data);
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!found && depth > 0 && XQueryTree(d, w, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) found = window_of(d, children[i], pid_atom, pid, depth - 1);
        if (children) XFree(children);
    }
    return found;
}

// Whether `display` (XWayland) shows a window of process `pid`: the program
// chose XWayland for its window.
bool has_x11_window_of(const std::string& display, pid_t pid) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return false;
    const bool found = window_of(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WM_PID", False), pid, 3);
    XCloseDisplay(d);
    return found;
}

// Presses or releases `keysym` on XWayland, as a key typed into one of its
// windows reaches it.
bool x11_key(const std::string& display, KeySym keysym, bool down) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return false;
    const KeyCode code = XKeysymToKeycode(d, keysym);
    if (code != 0) XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
    return code != 0;
}

// A profile that starts itself and holds `keys` for `ms`, one second apart.
ordered_json holding(const std::vector<std::string>& keys, int ms) {
    ordered_json profile = morvane::e2e::profile_object(keys, 1, true);
    profile["key_mode"] = "hold";
    profile["hold_duration_ms"] = ms;
    return profile;
}

class ProgramOnWayland : public ::testing::TestWithParam<Compositor::Kind> {
protected:
    void SetUp() override {
        ASSERT_NO_THROW(compositor = Compositor::start(GetParam(), {MORVANE_EXE}));
        // This process opens XWayland too (the stop key, the window check).
        const std::string auth = env_value(compositor->client_env(), "XAUTHORITY");
        if (!auth.empty()) ::setenv("XAUTHORITY", auth.c_str(), 1);
        recorder = std::make_unique<WaylandRecorder>(*compositor, MORVANE_WAYLAND_RECORDER);
        ASSERT_TRUE(recorder->wait_focused(15s)) << recorder->log() << compositor->log();
    }
    void TearDown() override {
        morvane.reset();
        recorder.reset();
        behind.reset();
        if (compositor) compositor->stop();
    }

    // Starts the program on `profile`, which starts itself; on mutter the
    // run is started from the command line instead, once the target has
    // the focus back (below).
    void start_program(ordered_json profile) {
        const bool mutter = GetParam() == Compositor::Kind::mutter;
        if (mutter) profile["auto_start"] = false;
        morvane::e2e::write_settings(appdata.path(), morvane::e2e::settings_document(profile));
        Env env = with(compositor->client_env(), "APPDATA", appdata.path());
        log_path = appdata.path() + "/morvane.log";
        morvane = std::make_unique<ChildProcess>(std::vector<std::string>{MORVANE_EXE}, env, log_path, false,
                                                 MORVANE_SOURCE_DIR);
        if (!mutter) return;
        // mutter gives the focus to the program's window when it maps (sway
        // and kwin have rules against it): a second recorder mapped after it
        // takes the focus back, as the user clicking into the target would.
        // An auto-start could send its first key before that on a loaded
        // machine, to the program's own window.
        const auto end = Clock::now() + 15s;
        while (recorder->focused() && Clock::now() < end && morvane->alive()) std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(recorder->focused()) << "the program's window never appeared\n" << logs();
        behind = std::move(recorder);
        recorder = std::make_unique<WaylandRecorder>(*compositor, MORVANE_WAYLAND_RECORDER);
        ASSERT_TRUE(recorder->wait_focused(15s)) << recorder->log() << compositor->log();
        const Ran started = run_to_end({MORVANE_EXE, "--start"}, env, appdata.path() + "/start.log", MORVANE_SOURCE_DIR, 10s);
        ASSERT_EQ(started.status, 0) << started.out << morvane::e2e::read_file(appdata.path() + "/start.log") << logs();
    }

    std::string logs() const {
        return "program output:\n" + morvane::e2e::read_file(log_path) + recorder->log() + "compositor:\n" +
               compositor->log();
    }

    // Waits until `n` presses of the recorded keys arrived (or the program ended).
    bool wait_presses(std::size_t n, std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        for (;;) {
            std::size_t presses = 0;
            for (const auto& e : recorder->events()) presses += e.press;
            if (presses >= n) return true;
            if (Clock::now() > end || !morvane->alive()) return false;
            std::this_thread::sleep_for(10ms);
        }
    }

    // Ends the program as the desktop does at logout; its exit status.
    int terminate() {
        kill(morvane->pid(), SIGTERM);
        const auto end = Clock::now() + 10s;
        while (morvane->alive() && Clock::now() < end) std::this_thread::sleep_for(10ms);
        return morvane->alive() ? -1 : morvane->status();
    }

    TempDir appdata;
    std::string log_path;
    std::unique_ptr<Compositor> compositor;
    std::unique_ptr<WaylandRecorder> recorder;  // the window in front, which gets the keys
    std::unique_ptr<WaylandRecorder> behind;    // mutter only: the first recorder, now behind
    std::unique_ptr<ChildProcess> morvane;
};

TEST_P(ProgramOnWayland, AutoStartTapsKeysInOrder) {
    ASSERT_NO_FATAL_FAILURE(start_program(morvane::e2e::profile_object({"a", "b"}, 1, true)));
    ASSERT_TRUE(wait_presses(4, 25s)) << dump(recorder->events()) << logs();
    std::this_thread::sleep_for(200ms);  // the last tap's release
    EXPECT_TRUE(recorder->focused()) << "the program's window took the focus\n" << logs();
    // With XWayland there, the window runs through it (the stop key is
    // then seen while it has the focus).
    EXPECT_TRUE(has_x11_window_of(compositor->x_display(), morvane->pid())) << logs();
    EXPECT_EQ(terminate(), 0) << logs();
    const auto events = recorder->events();
    ASSERT_EQ(events.size() % 2, 0u) << "a key was left down\n" << dump(events);
    ASSERT_GE(events.size(), 8u) << dump(events);
    if (behind) {
        // GNOME's way in wakes its new session with a lone shift when the
        // program starts, while the first recorder has the focus; the run's
        // keys never go there.
        for (const auto& e : behind->events())
            EXPECT_EQ(e.keysym, std::uint32_t(XKB_KEY_Shift_L)) << "keys went to the window behind\n" << dump(behind->events());
    }
    // The program's schedule is read from the events' own time stamps: the
    // program's on sway (its virtual keyboard stamps them), the compositor's
    // on taking them in on kwin and mutter. When the recorder read them is
    // the recorder's business: on a loaded machine a tap of 30 ms has
    // arrived there as 128 ms.
    std::vector<long> gaps, lags;
    // How much later than the quickest the recorder read each event (the
    // clocks' bases differ: kwin's stamps count from a base of its own).
    for (const auto& e : events)
        lags.push_back(stamp_ms(e.stamp, static_cast<std::uint32_t>(
                                             std::chrono::duration_cast<std::chrono::milliseconds>(e.at.time_since_epoch())
                                                 .count())));
    const long quickest = *std::min_element(lags.begin(), lags.end());
    for (long& lag : lags) lag -= quickest;
    for (std::size_t i = 0; i + 1 < events.size(); i += 2) {
        SCOPED_TRACE(dump(events));
        const WaylandKey& down = events[i];
        const WaylandKey& up = events[i + 1];
        const std::uint32_t want = (i / 2) % 2 == 0 ? XKB_KEY_a : XKB_KEY_b;
        EXPECT_TRUE(down.press);
        EXPECT_FALSE(up.press);
        EXPECT_EQ(down.keysym, want);
        EXPECT_EQ(up.keysym, want);
        const long tap = stamp_ms(down.stamp, up.stamp);
        EXPECT_GE(tap, 15);
        // A tap, not a hold of the interval: on two loaded cores under ASan
        // the program's own release has come 230 ms after its press.
        EXPECT_LE(tap, 500);
        if (i + 2 < events.size()) {
            // One 1 s interval from the end of one tap to the next.
            const long gap = stamp_ms(up.stamp, events[i + 2].stamp);
            EXPECT_GE(gap, 950);
            EXPECT_LE(gap, 2500);
            gaps.push_back(gap);
        }
    }
    std::sort(gaps.begin(), gaps.end());
    std::sort(lags.begin(), lags.end());
    std::printf("figure: %s_program_interval_1s_ms median=%ld min=%ld max=%ld n=%zu\n", compositor->name(),
                gaps[gaps.size() / 2], gaps.front(), gaps.back(), gaps.size());
    std::printf("figure: %s_recorder_lag_beyond_quickest_ms median=%ld max=%ld n=%zu\n", compositor->name(),
                lags[lags.size() / 2], lags.back(), lags.size());
}

TEST_P(ProgramOnWayland, EndedMidHoldReleasesTheKey) {
    ASSERT_NO_FATAL_FAILURE(start_program(holding({"h"}, 5000)));
    ASSERT_TRUE(wait_presses(1, 25s)) << dump(recorder->events()) << logs();
    std::this_thread::sleep_for(500ms);  // well inside the hold
    ASSERT_EQ(recorder->events().size(), 1u) << dump(recorder->events());
    const auto sent = Clock::now();
    EXPECT_EQ(terminate(), 0) << logs();
    ASSERT_TRUE(recorder->wait_events(2, 3s)) << "the held key was never released\n"
                                              << dump(recorder->events()) << logs();
    const auto events = recorder->events();
    EXPECT_TRUE(events[0].press);
    EXPECT_EQ(events[0].keysym, XKB_KEY_h);
    EXPECT_FALSE(events[1].press);
    EXPECT_EQ(events[1].keysym, XKB_KEY_h);
    // Released on the way out, not when the 5 s hold ended.
    EXPECT_LT(events[1].at - sent, 2s) << dump(events);
    std::printf("figure: %s_program_release_on_exit_ms %.1f\n", compositor->name(),
                std::chrono::duration<double, std::milli>(events[1].at - sent).count());
}

TEST_P(ProgramOnWayland, StopKeySeenThroughXWayland) {
    ASSERT_NO_FATAL_FAILURE(start_program(morvane::e2e::profile_object({"a"}, 1, true)));
    ASSERT_TRUE(wait_presses(2, 25s)) << dump(recorder->events()) << logs();
    // The stop key typed where XWayland sees it (while an X11 window, the
    // program's own among them, has the focus).
    ASSERT_TRUE(x11_key(compositor->x_display(), XKB_KEY_F12, true));
    const auto stop_down = Clock::now();
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(x11_key(compositor->x_display(), XKB_KEY_F12, false));
    std::this_thread::sleep_for(2500ms);  // more than two intervals in which nothing may come
    ASSERT_TRUE(morvane->alive()) << logs();
    const auto events = recorder->events();
    for (const auto& e : events) {
        // A key already due may still come (the stop key is sampled every
        // 50 ms); nothing later.
        EXPECT_LT(e.at, stop_down + 300ms) << dump(events);
        // The stop key itself went to XWayland, never to the Wayland window.
        EXPECT_NE(e.keysym, std::uint32_t(XKB_KEY_F12)) << dump(events);
    }
    EXPECT_EQ(events.size() % 2, 0u) << "a key was left down\n" << dump(events);
    EXPECT_EQ(terminate(), 0) << logs();
}

// The events of keys other than those given, in order.
std::vector<WaylandKey> without(const std::vector<WaylandKey>& events, std::initializer_list<std::uint32_t> keysyms) {
    std::vector<WaylandKey> out;
    for (const auto& e : events)
        if (std::find(keysyms.begin(), keysyms.end(), e.keysym) == keysyms.end()) out.push_back(e);
    return out;
}

// ctrl+c tapped into the native window: Control_L down, c down, c up,
// Control_L up, c a tap of about 30 ms; the stop key shift+f12 typed where
// XWayland sees it ends the run, its F12 alone does not.
TEST_P(ProgramOnWayland, CombinationTappedAndCombinationStopKey) {
    ordered_json profile = morvane::e2e::profile_object({"ctrl+c"}, 1, true);
    profile["stop_key"] = "shift+f12";
    ASSERT_NO_FATAL_FAILURE(start_program(profile));
    ASSERT_TRUE(wait_presses(4, 25s)) << dump(recorder->events()) << logs();
    ASSERT_TRUE(x11_key(compositor->x_display(), XKB_KEY_F12, true));
    const std::size_t before = recorder->events().size();
    ASSERT_TRUE(wait_presses(before / 2 + 4, 10s)) << "F12 alone stopped the run\n" << dump(recorder->events()) << logs();
    ASSERT_TRUE(x11_key(compositor->x_display(), XKB_KEY_Shift_L, true));
    const auto stop_down = Clock::now();
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(x11_key(compositor->x_display(), XKB_KEY_Shift_L, false));
    ASSERT_TRUE(x11_key(compositor->x_display(), XKB_KEY_F12, false));
    std::this_thread::sleep_for(2500ms);  // more than two intervals in which nothing may come
    ASSERT_TRUE(morvane->alive()) << logs();
    // GNOME's lone shift that wakes its session (see AutoStartTapsKeysInOrder)
    // and the stop key's own keys, should one reach the window, aside.
    const auto events = without(recorder->events(), {XKB_KEY_F12});
    ASSERT_EQ(events.size() % 4, 0u) << "a key was left down\n" << dump(recorder->events());
    ASSERT_GE(events.size(), 16u) << dump(events);
    std::vector<long> taps, leads;
    for (std::size_t i = 0; i + 3 < events.size(); i += 4) {
        SCOPED_TRACE(dump(events));
        EXPECT_TRUE(events[i].press && events[i].keysym == XKB_KEY_Control_L);
        EXPECT_TRUE(events[i + 1].press && events[i + 1].keysym == XKB_KEY_c);
        EXPECT_TRUE(!events[i + 2].press && events[i + 2].keysym == XKB_KEY_c);
        EXPECT_TRUE(!events[i + 3].press && events[i + 3].keysym == XKB_KEY_Control_L);
        // The window read ctrl+c: the control character, not a letter.
        EXPECT_EQ(events[i + 1].text, "\x03");
        taps.push_back(stamp_ms(events[i + 1].stamp, events[i + 2].stamp));
        leads.push_back(stamp_ms(events[i].stamp, events[i + 1].stamp));
        EXPECT_GE(taps.back(), 15);
        EXPECT_LE(taps.back(), 500);  // as for single keys
        EXPECT_GE(leads.back(), 0);
        EXPECT_GE(stamp_ms(events[i + 2].stamp, events[i + 3].stamp), 0);
        EXPECT_LT(events[i].at, stop_down + 300ms) << "a key began after the whole stop key was down";
    }
    std::sort(taps.begin(), taps.end());
    std::sort(leads.begin(), leads.end());
    std::printf("figure: %s_chord_tap_ctrl_c_ms key_down_to_up median=%ld max=%ld ctrl_down_to_key_down median=%ld "
                "max=%ld n=%zu\n",
                compositor->name(), taps[taps.size() / 2], taps.back(), leads[leads.size() / 2], leads.back(),
                taps.size());
    EXPECT_EQ(terminate(), 0) << logs();
}

// shift+a held: both keys down for the drawn time, the window reading a
// capital; the program ended in the middle of a hold lets go of both.
TEST_P(ProgramOnWayland, CombinationHeld) {
    ASSERT_NO_FATAL_FAILURE(start_program(holding({"shift+a"}, 500)));
    // Two whole holds, then the end inside the third.
    ASSERT_TRUE(wait_presses(6, 25s)) << dump(recorder->events()) << logs();
    EXPECT_EQ(terminate(), 0) << logs();
    ASSERT_TRUE(recorder->wait_events(12, 3s)) << "a held key was never released\n"
                                               << dump(recorder->events()) << logs();
    std::this_thread::sleep_for(200ms);
    const auto events = recorder->events();
    ASSERT_EQ(events.size(), 12u) << dump(events);
    std::vector<long> held;
    for (std::size_t i = 0; i < events.size(); i += 4) {
        SCOPED_TRACE(dump(events));
        EXPECT_TRUE(events[i].press && events[i].keysym == XKB_KEY_Shift_L);
        EXPECT_TRUE(events[i + 1].press && events[i + 1].keysym == XKB_KEY_A);
        EXPECT_EQ(events[i + 1].text, "A");
        EXPECT_TRUE(!events[i + 2].press && (events[i + 2].keysym == XKB_KEY_A || events[i + 2].keysym == XKB_KEY_a));
        EXPECT_TRUE(!events[i + 3].press && events[i + 3].keysym == XKB_KEY_Shift_L);
        if (i == 8) continue;  // cut short by the end of the program
        held.push_back(stamp_ms(events[i + 1].stamp, events[i + 2].stamp));
        EXPECT_GE(held.back(), 490);
        EXPECT_LE(held.back(), 1000);
        EXPECT_GE(stamp_ms(events[i].stamp, events[i + 3].stamp), 490);
    }
    std::printf("figure: %s_chord_hold_shift_a_500ms_ms key_down_to_up %ld %ld\n", compositor->name(), held[0],
                held[1]);
}

TEST_P(ProgramOnWayland, CharacterOutsideTheDesktopLayout) {
    ASSERT_NO_FATAL_FAILURE(start_program(morvane::e2e::profile_object({"é", "a"}, 1, true)));
    const bool sway = GetParam() == Compositor::Kind::sway;
    // sway: our own keymap types é. kwin and mutter: the US layout has no é,
    // the run logs that and goes on with a.
    ASSERT_TRUE(wait_presses(sway ? 4 : 2, 25s)) << dump(recorder->events()) << logs();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(terminate(), 0) << logs();
    const auto events = recorder->events();
    std::vector<std::string> typed;
    for (const auto& e : events)
        if (e.press) typed.push_back(e.text);
    ASSERT_GE(typed.size(), sway ? 4u : 2u) << dump(events);
    for (std::size_t i = 0; i < typed.size(); ++i) {
        const std::string want = sway ? (i % 2 == 0 ? "é" : "a") : "a";
        EXPECT_EQ(typed[i], want) << i << "\n" << dump(events);
    }
    EXPECT_EQ(events.size() % 2, 0u) << "a key was left down\n" << dump(events);
}

INSTANTIATE_TEST_SUITE_P(Wayland, ProgramOnWayland,
                         ::testing::Values(Compositor::Kind::sway, Compositor::Kind::kwin, Compositor::Kind::mutter),
                         [](const auto& info) {
                             return info.param == Compositor::Kind::sway   ? "sway"
                                    : info.param == Compositor::Kind::kwin ? "kwin"
                                                                           : "mutter";
                         });

}  // namespace
