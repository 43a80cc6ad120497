// The X11 keyboard against a real X server: a key-down goes out only when a
// client's window has the keyboard focus (no focus, PointerRoot and a window
// manager's own focus holder reach nobody, and the server gets no key event
// then); and a server that goes away ends the backend, not the process.

#include "engine/morvane_engine.hpp"
#include "engine/x11/keyboard_x11.hpp"
#include "engine_test_support.hpp"

#include <gtest/gtest.h>

// Xlib after gtest: its macros (None, Bool) clash with gtest's names.
#include "support/x_raw_keys.hpp"
#include "support/x_server.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using morvane::KeyboardBackend;
using morvane::KeyNotDelivered;
using morvane::Reach;
using morvane::WayInLost;
using morvane::testing::DisplayVariable;
using morvane::testing::OwnXServer;
using morvane::testing::RawKeys;
using Clock = std::chrono::steady_clock;

namespace {

// Windows of the test's own, and the test as the window manager where a
// case asks for one (it redirects the root's children, as one does).
class Desk {
public:
    explicit Desk(Display* d) : _d(d), _wm_state(XInternAtom(d, "WM_STATE", False)) {}
    ~Desk() {
        for (auto it = _windows.rbegin(); it != _windows.rend(); ++it) XDestroyWindow(_d, *it);
        if (_manager) XSelectInput(_d, DefaultRootWindow(_d), NoEventMask);
        XSetInputFocus(_d, PointerRoot, RevertToPointerRoot, CurrentTime);
        XSync(_d, False);
    }
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;

    bool become_window_manager() {
        XWindowAttributes before;
        XGetWindowAttributes(_d, DefaultRootWindow(_d), &before);
        if (before.all_event_masks & SubstructureRedirectMask) return false;  // one is there already
        XSelectInput(_d, DefaultRootWindow(_d), SubstructureRedirectMask);
        XSync(_d, False);
        _manager = true;
        XWindowAttributes root;
        XGetWindowAttributes(_d, DefaultRootWindow(_d), &root);
        return (root.all_event_masks & SubstructureRedirectMask) != 0;
    }

    // A shown window at x, y inside `parent` (the root when 0).
    Window window(int x, int y, unsigned w, unsigned h, Window parent = 0, bool override_redirect = false,
                  bool input_only = false) {
        XSetWindowAttributes a{};
        a.override_redirect = override_redirect ? True : False;
        a.event_mask = StructureNotifyMask;
        const Window win =
            XCreateWindow(_d, parent ? parent : DefaultRootWindow(_d), x, y, w, h, 0, input_only ? 0 : CopyFromParent,
                          input_only ? InputOnly : InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
        _windows.push_back(win);
        XMapWindow(_d, win);
        XSync(_d, False);
        return win;
    }
    // WM_STATE as a window manager puts it on the windows it manages.
    void manage(Window w) {
        const long state[2] = {NormalState, None};
        XChangeProperty(_d, w, _wm_state, _wm_state, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(state),
                        2);
        XSync(_d, False);
    }
    // Sets the focus; false when the server did not take it.
    bool focus(Window w) {
        XSetInputFocus(_d, w, RevertToPointerRoot, CurrentTime);
        XSync(_d, False);
        Window now = 0;
        int revert = 0;
        XGetInputFocus(_d, &now, &revert);
        return now == w;
    }
    Window root() const { return DefaultRootWindow(_d); }

private:
    Display* _d;
    Atom _wm_state;
    bool _manager = false;
    std::vector<Window> _windows;
};

bool viewable(Display* d, Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

struct FocusCase {
    const char* name;
    bool window_manager;
    // Builds the windows and returns where the focus goes.
    std::function<Window(Desk&)> focus;
    bool delivered;
};

void PrintTo(const FocusCase& c, std::ostream* os) { *os << c.name; }

const FocusCase kFocusCases[] = {
    {"no_focus", false, [](Desk&) -> Window { return None; }, false},
    {"pointer_root", false, [](Desk&) -> Window { return PointerRoot; }, false},
    {"root_window", false, [](Desk& d) { return d.root(); }, false},
    // kwin's focus holder while a native Wayland window is in front.
    {"override_redirect_1x1_off_screen", false,
     [](Desk& d) { return d.window(-1, -1, 1, 1, 0, true, true); }, false},
    {"override_redirect_1x1_off_screen_with_a_window_manager", true,
     [](Desk& d) { return d.window(-1, -1, 1, 1, 0, true, true); }, false},
    // mutter 48's.
    {"no_focus_window_of_the_window_manager", true, [](Desk& d) { return d.window(-100, -100, 1, 1, 0, true); },
     false},
    // Shown on the screen, but nobody manages it and no client says it is
    // one: a window manager's or a toolkit's helper.
    {"override_redirect_window_without_wm_state", false,
     [](Desk& d) { return d.window(40, 40, 200, 100, 0, true); }, false},
    {"window_of_the_window_manager_itself", true, [](Desk& d) { return d.window(40, 40, 200, 100); }, false},
    // Without a window manager an application's window is just shown.
    {"top_level_window_without_a_window_manager", false, [](Desk& d) { return d.window(40, 40, 200, 100); }, true},
    {"top_level_window_with_wm_state", false,
     [](Desk& d) {
         const Window w = d.window(40, 40, 200, 100);
         d.manage(w);
         return w;
     },
     true},
    {"child_of_a_top_level_window", false,
     [](Desk& d) { return d.window(10, 10, 50, 50, d.window(40, 40, 200, 100)); }, true},
    {"managed_client", true,
     [](Desk& d) {
         const Window w = d.window(40, 40, 200, 100);
         d.manage(w);
         return w;
     },
     true},
    // kwin: frame, wrapper, client; the focus on the frame itself.
    {"frame_around_a_managed_client", true,
     [](Desk& d) {
         const Window frame = d.window(40, 40, 220, 140);
         const Window client = d.window(0, 20, 200, 100, d.window(10, 10, 200, 120, frame));
         d.manage(client);
         return frame;
     },
     true},
    {"child_window_of_a_framed_client", true,
     [](Desk& d) {
         const Window frame = d.window(40, 40, 220, 140);
         const Window client = d.window(10, 20, 200, 100, frame);
         d.manage(client);
         return d.window(5, 5, 60, 30, client);
     },
     true},
};

class X11Delivery : public ::testing::TestWithParam<FocusCase> {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        ASSERT_TRUE(display != nullptr && *display != '\0') << "needs an X server (xvfb-run, as scripts/test runs it)";
        dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr);
        raw = std::make_unique<RawKeys>(dpy);
        ASSERT_TRUE(raw->ok()) << "the X server lacks XInput 2";
        desk = std::make_unique<Desk>(dpy);
    }
    void TearDown() override {
        desk.reset();
        raw.reset();
        if (dpy) XCloseDisplay(dpy);
    }

    Display* dpy = nullptr;
    std::unique_ptr<RawKeys> raw;
    std::unique_ptr<Desk> desk;
};

TEST_P(X11Delivery, KeyDownGoesOutOnlyToAClientWindow) {
    const FocusCase& c = GetParam();
    if (c.window_manager) {
        ASSERT_TRUE(desk->become_window_manager()) << "another client already manages the windows";
    }
    const Window target = c.focus(*desk);
    if (target != None && target != PointerRoot && target != desk->root()) {
        ASSERT_TRUE(viewable(dpy, target));
    }
    ASSERT_TRUE(desk->focus(target));
    // As the X11 session's keyboard, and as the XWayland one, which tells
    // what may be in front instead.
    struct Flavour {
        bool xwayland;
        const char* reason;
    };
    for (const Flavour f : {Flavour{false, "no window has the keyboard focus"},
                            Flavour{true, "no X11 window has the keyboard focus (a native Wayland window may be in front)"}}) {
        SCOPED_TRACE(f.xwayland ? "xwayland" : "x11");
        const std::shared_ptr<KeyboardBackend> kb = morvane::open_x11_keyboard(f.xwayland);
        ASSERT_EQ(raw->take().presses, 0);
        if (c.delivered) {
            EXPECT_NO_THROW(kb->press_key("a"));
            EXPECT_EQ(raw->take().presses, 1);
            EXPECT_TRUE(kb->is_key_down("a"));
        } else {
            try {
                kb->press_key("a");
                ADD_FAILURE() << "the key-down went out";
            } catch (const KeyNotDelivered& e) {
                EXPECT_EQ(std::string(e.what()), f.reason);
            }
            EXPECT_EQ(raw->take().presses, 0) << "the server got a key event";
            EXPECT_FALSE(kb->is_key_down("a"));
        }
        // Key-ups always go out; nothing is left down either way.
        EXPECT_NO_THROW(kb->release_key("a"));
        EXPECT_FALSE(kb->is_key_down("a"));
        EXPECT_EQ(kb->reaches(), Reach::all);
        (void)raw->take();
    }
}

INSTANTIATE_TEST_SUITE_P(Focus, X11Delivery, ::testing::ValuesIn(kFocusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The engine over the real keyboard: a run with nobody to receive its keys
// counts them as not delivered, says why, and goes on.
TEST(X11DeliveryRun, KeysToNoWindowAreCountedAsNotDelivered) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    XSetInputFocus(dpy, None, RevertToPointerRoot, CurrentTime);
    XSync(dpy, False);
    morvane::testing::Recorder rec;
    morvane::MorvaneEngine engine(rec.log_fn(), rec.status_fn(), rec.stats_fn(),
                                  morvane::KeyboardFacility{morvane::open_x11_keyboard(), ""});
    morvane::RunSettings settings;
    settings.keys = {"a", "b"};
    settings.interval_fixed = 1;
    engine.start(settings);
    const bool both = rec.wait_until([](const auto& rs) {
        return morvane::testing::Recorder::count_logs(rs, "Key 'b' not delivered: no window has the keyboard focus") > 0;
    });
    engine.stop();
    EXPECT_TRUE(rec.wait_for_stopped());
    EXPECT_TRUE(both) << ::testing::PrintToString(morvane::testing::describe(rec.all()));
    EXPECT_EQ(morvane::testing::Recorder::count_logs(rec.all(), "Key 'a' not delivered: no window has the keyboard focus"),
              1u);
    EXPECT_EQ(engine.presses(), 0);
    EXPECT_EQ(engine.not_delivered(), 2);
    XSetInputFocus(dpy, PointerRoot, RevertToPointerRoot, CurrentTime);
    XCloseDisplay(dpy);
}

// A shown window with the focus on `display`, closed before the server goes.
void focus_a_window_on(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    ASSERT_NE(d, nullptr);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 100, 100, 0, 0, 0);
    XMapWindow(d, w);
    XSync(d, False);
    XSetInputFocus(d, w, RevertToNone, CurrentTime);
    XSync(d, False);
    // Closing destroys the window, and the focus with it: keep the
    // connection for the rest of the process instead, as an application
    // would, until the server goes (the test never uses it again). Held
    // where the leak checker sees it.
    static auto* const held = new std::vector<Display*>;
    held->push_back(d);
}

template <typename F>
std::chrono::milliseconds took(F&& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

// The server goes: the backend reaches nothing from then on, every call
// throws WayInLost at once, and the process lives on. Before the key state
// is followed (no stop key checked yet) and while it is.
TEST(X11ServerLost, BackendEndsForGoodAndTheProcessLivesOn) {
    for (const bool following : {false, true}) {
        SCOPED_TRACE(following ? "key state followed" : "key state not followed yet");
        OwnXServer server;
        ASSERT_FALSE(server.display.empty()) << "could not start Xvfb";
        const DisplayVariable variable(server.display);
        ASSERT_NO_FATAL_FAILURE(focus_a_window_on(server.display));
        const std::shared_ptr<KeyboardBackend> kb = morvane::open_x11_keyboard();
        kb->press_key("a");
        if (following) {
            EXPECT_TRUE(kb->is_key_down("a"));
        }
        EXPECT_EQ(kb->reaches(), Reach::all);
        server.kill();
        // Seen without a call: the follower reads the end, or the hung-up
        // connection shows.
        EXPECT_TRUE(morvane::testing::eventually([&] { return kb->reaches() == Reach::none; }, 2s));
        const std::string reason = "the connection to the X display '" + server.display + "' was lost";
        const std::vector<std::function<void()>> calls = {
            [&] { kb->press_key("b"); }, [&] { kb->release_key("a"); }, [&] { (void)kb->is_key_down("f12"); }};
        for (std::size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE(i);
            const auto t = took([&] {
                try {
                    calls[i]();
                    ADD_FAILURE() << "the call went through";
                } catch (const WayInLost& e) {
                    EXPECT_EQ(std::string(e.what()), reason);
                }
            });
            EXPECT_LT(t, 1s);
        }
        EXPECT_LT(took([&] { kb->release_all(); }), 1s);
        EXPECT_EQ(kb->reaches(), Reach::none);
    }
}

// The engine over it: a run whose X server goes ends at once, long before
// its next key, and says why. Its worker sleeps until that key: the thread
// that follows the stop key wakes it.
TEST(X11ServerLost, RunEndsWithTheReason) {
    OwnXServer server;
    ASSERT_FALSE(server.display.empty()) << "could not start Xvfb";
    const DisplayVariable variable(server.display);
    ASSERT_NO_FATAL_FAILURE(focus_a_window_on(server.display));
    morvane::testing::Recorder rec;
    morvane::MorvaneEngine engine(rec.log_fn(), rec.status_fn(), rec.stats_fn(),
                                  morvane::KeyboardFacility{morvane::open_x11_keyboard(), ""});
    morvane::RunSettings settings;
    settings.keys = {"a"};
    settings.interval_fixed = 600;
    engine.start(settings);
    ASSERT_TRUE(rec.wait_for_log("Interval mode: fixed"));
    // The stop key is followed right after the banner; a server gone before
    // that ends the run too, at its first look at the key.
    std::this_thread::sleep_for(500ms);
    const auto killed = Clock::now();
    server.kill();
    const std::string line = "Keys cannot be sent any more: the connection to the X display '" + server.display +
                             "' was lost. Restart Morvane to send keys again.";
    EXPECT_TRUE(rec.wait_for_log(line, 2s)) << ::testing::PrintToString(morvane::testing::describe(rec.all()));
    EXPECT_TRUE(rec.wait_for_stopped());
    std::printf("figure: x11_server_lost_to_run_ended_ms %lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()));
    EXPECT_TRUE(morvane::testing::eventually([&] { return !engine.is_running(); }, 2s));
    EXPECT_EQ(engine.keyboard().reaches(), Reach::none);
}

}  // namespace
