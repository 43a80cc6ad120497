// The stop and start keys on a real X server: taken from the window in front
// by passive grabs on the root window (whatever state the lock modifiers
// are in) while they are followed, reaching the engine as they go down, and
// left to the program that took one first, which the log says. The keys come
// from XTest on a connection of the test's own, as from another program.

#include "engine/morvane_engine.hpp"
#include "engine_test_support.hpp"

#include <gtest/gtest.h>

// Xlib after gtest: its macros (None, Bool) clash with gtest's names.
#include "support/x_window.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class X11GlobalKeys : public ::testing::Test {
protected:
    Display* dpy = nullptr;
    std::unique_ptr<FocusedWindow> window;
    Recorder rec;
    std::shared_ptr<KeyboardBackend> kb;
    std::unique_ptr<MorvaneEngine> engine;
    // When the worker logged that it saw its stop key.
    std::mutex m;
    std::vector<Clock::time_point> stops_seen;

    void SetUp() override {
        dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr) << "no X display: run under xvfb-run (scripts/test does)";
        window = std::make_unique<FocusedWindow>(dpy);
        ASSERT_TRUE(window->focused());
        // A keyboard of the test's own, whose grabs end with it.
        kb = open_platform_keyboard();
        rec.hook = [this](const Report& r) {
            if (r.kind == Report::Log && Recorder::message_of(r.text).rfind("Stop key '", 0) == 0) {
                std::lock_guard lock(m);
                stops_seen.push_back(Clock::now());
            }
        };
        engine =
            std::make_unique<MorvaneEngine>(rec.log_fn(), rec.status_fn(), rec.stats_fn(), KeyboardFacility{kb, {}});
    }

    void TearDown() override {
        engine.reset();
        kb.reset();
        if (dpy) {
            set_lock(XK_Caps_Lock, LockMask, false);
            set_lock(XK_Num_Lock, num_lock_mask(), false);
        }
        window.reset();
        if (dpy) XCloseDisplay(dpy);
    }

    // A key event from this test's connection, once the server has it.
    void send(KeySym keysym, bool down) {
        XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, keysym), down ? True : False, CurrentTime);
        XSync(dpy, False);
    }
    void tap(KeySym keysym) {
        send(keysym, true);
        send(keysym, false);
    }

    unsigned modifier_state() {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, x = 0, y = 0;
        unsigned mask = 0;
        XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &x, &y, &mask);
        return mask;
    }
    unsigned num_lock_mask() {
        const KeyCode num = XKeysymToKeycode(dpy, XK_Num_Lock);
        unsigned mask = 0;
        XModifierKeymap* map = XGetModifierMapping(dpy);
        for (int mod = 0; mod < 8; ++mod)
            for (int i = 0; i < map->max_keypermod; ++i)
                if (num != 0 && map->modifiermap[mod * map->max_keypermod + i] == num) mask = 1u << mod;
        XFreeModifiermap(map);
        return mask;
    }
    // Turns a lock modifier on or off with its key.
    void set_lock(KeySym keysym, unsigned mask, bool on) {
        if (mask == 0 || ((modifier_state() & mask) != 0) == on) return;
        tap(keysym);
    }

    // The key events our window got since the last call.
    std::vector<XKeyEvent> window_events() {
        std::vector<XKeyEvent> out;
        while (const auto ev = window->next_key_event(100ms)) out.push_back(*ev);
        return out;
    }
    static bool has_keysym(const std::vector<XKeyEvent>& events, KeySym keysym) {
        return std::any_of(events.begin(), events.end(),
                           [&](const XKeyEvent& e) { return FocusedWindow::keysym(e) == keysym; });
    }

    // Whether another client can grab `keysym` on the root window now; a
    // grab made to find out is let go of at once.
    bool free_to_grab(KeySym keysym) {
        Display* probe = XOpenDisplay(nullptr);
        static std::atomic<bool> refused;
        refused = false;
        const XErrorHandler before = XSetErrorHandler([](Display*, XErrorEvent* e) {
            if (e->error_code == BadAccess) refused = true;
            return 0;
        });
        XGrabKey(probe, XKeysymToKeycode(probe, keysym), 0, DefaultRootWindow(probe), False, GrabModeAsync,
                 GrabModeAsync);
        XSync(probe, False);
        XSetErrorHandler(before);
        XCloseDisplay(probe);
        return !refused;
    }

    std::size_t count_logs(const std::string& message) { return Recorder::count_logs(rec.all(), message); }

    // Waits for a run's first key after `runs` runs: by then it has taken
    // its stop key.
    void wait_first_press(std::size_t runs) {
        ASSERT_TRUE(rec.wait_until([&](const auto& rs) {
            std::size_t n = 0;
            for (const auto& r : rs)
                n += r.kind == Report::Log && Recorder::message_of(r.text).rfind("Pressed 'a'", 0) == 0;
            return n > runs;
        }));
    }
    std::size_t stops_so_far() {
        std::lock_guard lock(m);
        return stops_seen.size();
    }
    // From `down_at` to the worker's line on the one stop since `before`.
    void add_stop_latency(std::size_t before, Clock::time_point down_at, std::vector<double>& latencies_ms) {
        std::lock_guard lock(m);
        ASSERT_EQ(stops_seen.size(), before + 1);
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(stops_seen.back() - down_at).count());
    }
    // Every followed key was taken, and the figures printed.
    void expect_all_taken(const char* what, std::vector<double> latencies_ms) {
        for (const auto& r : rec.all())
            EXPECT_EQ(Recorder::message_of(r.text).find("not kept"), std::string::npos) << r.text;
        std::sort(latencies_ms.begin(), latencies_ms.end());
        std::printf("%s down (XTest, grabbed) -> worker sees it: min %.2f  max %.2f ms (n=%zu)\n", what,
                    latencies_ms.front(), latencies_ms.back(), latencies_ms.size());
    }

    RunSettings every_second() {
        RunSettings s;
        s.keys = {"a"};
        s.interval_fixed = 1;
        return s;
    }
};

// The window in front never sees the stop key, with caps lock and num lock
// off, on, or both: the run stops on its key-down all the same. The worker
// sees it as soon as the server has it; the figures are printed.
TEST_F(X11GlobalKeys, TheStopKeyStopsTheRunAndNeverReachesTheWindowInFront) {
    struct Case {
        const char* name;
        bool caps, num;
    };
    const std::vector<Case> cases = {
        {"no lock", false, false}, {"caps lock", true, false}, {"num lock", false, true}, {"both", true, true}};
    std::vector<double> latencies_ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_lock(XK_Caps_Lock, LockMask, c.caps);
        set_lock(XK_Num_Lock, num_lock_mask(), c.num);
        (void)window_events();
        const std::size_t runs = count_logs("Engine started");
        engine->start(every_second());
        // The run's keys still reach the window (a probe before the first
        // could take the stop key first).
        ASSERT_NO_FATAL_FAILURE(wait_first_press(runs));
        ASSERT_FALSE(free_to_grab(XK_F12)) << "the stop key was not grabbed";
        const std::size_t seen_before = stops_so_far();
        const auto down_at = Clock::now();
        send(XK_F12, true);
        ASSERT_TRUE(eventually([&] { return !engine->is_running(); }, 5s));
        send(XK_F12, false);
        ASSERT_NO_FATAL_FAILURE(add_stop_latency(seen_before, down_at, latencies_ms));
        const auto events = window_events();
        EXPECT_TRUE(has_keysym(events, XK_a));
        EXPECT_FALSE(has_keysym(events, XK_F12)) << "the window in front got the stop key";
        EXPECT_TRUE(free_to_grab(XK_F12)) << "the stop key stayed grabbed after the run";
    }
    EXPECT_EQ(count_logs("Stop key 'f12' detected"), cases.size());
    expect_all_taken("stop key", latencies_ms);
}

// A combination as the stop key is grabbed as its last key with its
// modifiers, in every lock state: F12 alone reaches the window in front and
// stops nothing, ctrl+F12 stops the run on its key-down and the window never
// gets that F12; pressed modifier last, it stops once ctrl goes down.
TEST_F(X11GlobalKeys, ACombinationStopKeyIsTakenWithItsModifiers) {
    RunSettings s = every_second();
    s.stop_key = "ctrl+f12";
    struct Case {
        const char* name;
        bool caps, modifier_last;
    };
    const std::vector<Case> cases = {{"ctrl first", false, false}, {"ctrl first, caps lock", true, false},
                                     {"ctrl last", false, true}};
    std::vector<double> latencies_ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_lock(XK_Caps_Lock, LockMask, c.caps);
        (void)window_events();
        const std::size_t runs = count_logs("Engine started");
        engine->start(s);
        ASSERT_NO_FATAL_FAILURE(wait_first_press(runs));
        // Its last key alone: the window gets it, the run goes on.
        tap(XK_F12);
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(engine->is_running());
        EXPECT_TRUE(has_keysym(window_events(), XK_F12)) << "F12 alone was taken";
        const std::size_t seen_before = stops_so_far();
        send(c.modifier_last ? XK_F12 : XK_Control_L, true);
        const auto down_at = Clock::now();
        send(c.modifier_last ? XK_Control_L : XK_F12, true);
        ASSERT_TRUE(eventually([&] { return !engine->is_running(); }, 5s));
        send(XK_F12, false);
        send(XK_Control_L, false);
        ASSERT_NO_FATAL_FAILURE(add_stop_latency(seen_before, down_at, latencies_ms));
        if (!c.modifier_last) {
            const auto events = window_events();
            EXPECT_FALSE(std::any_of(events.begin(), events.end(), [](const XKeyEvent& e) {
                return e.type == KeyPress && FocusedWindow::keysym(e) == XK_F12;
            })) << "the window in front got the stop key";
        }
    }
    set_lock(XK_Caps_Lock, LockMask, false);
    expect_all_taken("combination stop key", latencies_ms);
}

// The stop key's grab holds the whole keyboard while the key is down: the
// key-up of a hold under way gives it up, so that the window in front gets
// that key-up at its time and keeps no key down, and the run ends then,
// while the stop key is still held. Only the stop key's key-up reaches the
// window then, never its key-down.
TEST_F(X11GlobalKeys, AHoldUnderWayLetsGoOfItsKeyInTheWindowInFront) {
    RunSettings s = every_second();
    s.key_mode = KeyMode::hold;
    s.hold_duration_ms = 300;
    engine->start(s);
    const auto first = window->next_key_event(5s);
    ASSERT_TRUE(first && first->type == KeyPress && FocusedWindow::keysym(*first) == XK_a);
    const auto down_at = Clock::now();
    send(XK_F12, true);
    const auto up = window->next_key_event(2s);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->type, KeyRelease);
    EXPECT_EQ(FocusedWindow::keysym(*up), static_cast<KeySym>(XK_a));
    EXPECT_LT(Clock::now() - down_at, 1500ms) << "the hold's key-up waited for the stop key";
    ASSERT_TRUE(eventually([&] { return !engine->is_running(); }, 5s));
    send(XK_F12, false);
    for (const XKeyEvent& e : window_events())
        EXPECT_FALSE(e.type == KeyPress && FocusedWindow::keysym(e) == XK_F12)
            << "the window got the stop key's key-down";
}

// Let through, the stop key reaches the window in front and stops the run
// at the run's look at the key state.
TEST_F(X11GlobalKeys, LetThroughTheStopKeyReachesTheWindowInFront) {
    RunSettings s = every_second();
    s.pass_stop_key = true;
    const std::size_t runs = count_logs("Engine started");
    engine->start(s);
    // A stop key down before the run's first look at it counts only once
    // let go of (as the start key that is also the stop key): press it once
    // the run has looked.
    ASSERT_NO_FATAL_FAILURE(wait_first_press(runs));
    EXPECT_TRUE(free_to_grab(XK_F12));
    send(XK_F12, true);
    ASSERT_TRUE(eventually([&] { return !engine->is_running(); }, 5s));
    send(XK_F12, false);
    EXPECT_TRUE(has_keysym(window_events(), XK_F12));
    EXPECT_EQ(count_logs("Stop key 'f12' detected"), 1u);
}

// Another program grabbed the stop key first: the log says that it reaches
// the window in front, and the key still stops the run as it goes down (its
// raw events still come).
TEST_F(X11GlobalKeys, AStopKeyAnotherProgramGrabbedIsSaidSoAndStillStopsTheRun) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_F12), 0, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    const std::size_t runs = count_logs("Engine started");
    engine->start(every_second());
    ASSERT_TRUE(rec.wait_for_log(
        "Stop key F12 is not kept from the window in front: another program has already taken it."));
    ASSERT_NO_FATAL_FAILURE(wait_first_press(runs));
    send(XK_F12, true);
    const bool stopped = eventually([&] { return !engine->is_running(); }, 5s);
    send(XK_F12, false);
    XCloseDisplay(other);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(count_logs("Stop key 'f12' detected"), 1u);
}

// The start key starts a run while none lasts and is taken from the window
// in front meanwhile; as the stop key too, the same key stops the run
// again. Held down, it does not start the next run at once.
TEST_F(X11GlobalKeys, TheStartKeyStartsAndStopsARun) {
    RunSettings s = every_second();
    s.start_key = "f12";
    std::atomic<int> starts{0};
    engine->set_start_key("f12", [&] {
        ++starts;
        engine->start(s);
    });
    ASSERT_FALSE(free_to_grab(XK_F12)) << "the start key was not grabbed";
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        tap(XK_F12);
        ASSERT_TRUE(rec.wait_until(
            [&](const auto& rs) { return Recorder::count_logs(rs, "Engine started") == std::size_t(round); }));
        ASSERT_TRUE(rec.wait_until([&](const auto& rs) {
            return std::any_of(rs.begin(), rs.end(), [&](const Report& r) {
                return r.kind == Report::Log && Recorder::message_of(r.text) == "Interval mode: fixed";
            });
        }));
        std::this_thread::sleep_for(100ms);  // the run takes the key over
        send(XK_F12, true);
        ASSERT_TRUE(eventually([&] { return !engine->is_running(); }, 5s));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(starts.load(), round) << "a key held down started a run";
        send(XK_F12, false);
    }
    EXPECT_EQ(count_logs("Stop key 'f12' detected"), 2u);
    EXPECT_FALSE(has_keysym(window_events(), XK_F12));

    // Another start key: the stop key is free while no run lasts.
    engine->set_start_key("f11", [&] { ++starts; });
    EXPECT_TRUE(free_to_grab(XK_F12));
    EXPECT_FALSE(free_to_grab(XK_F11));
    tap(XK_F11);
    EXPECT_TRUE(eventually([&] { return starts.load() == 3; }));
    EXPECT_FALSE(has_keysym(window_events(), XK_F11));
    engine->set_start_key("", {});
    EXPECT_TRUE(free_to_grab(XK_F11));
}

// A start key another program grabbed first still starts a run, and the
// log says once that the window in front gets it too.
TEST_F(X11GlobalKeys, AStartKeyAnotherProgramGrabbedStillStartsAndIsSaidSo) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_F11), 0, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    std::atomic<int> starts{0};
    engine->set_start_key("f11", [&] { ++starts; });
    EXPECT_EQ(count_logs("Start key F11 is not kept from the window in front: another program has already taken it."),
              1u);
    tap(XK_F11);
    EXPECT_TRUE(eventually([&] { return starts.load() == 1; }));
    XCloseDisplay(other);
}

}  // namespace
}  // namespace morvane::testing
