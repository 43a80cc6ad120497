// Where keys cannot arrive, on real compositors:
// - XTest through XWayland while a native Wayland window is in front: what
//   each compositor's XWayland window manager makes the X11 focus then,
//   and that no key-down goes out (while one to an X11 window does, also
//   of a character the layout lacks, on a borrowed keycode);
// - the program on kwin without its fake-input grant: every key of a run
//   is counted as not delivered, the log says why, and --status --json says
//   which way in it took and what that reaches;
// - a compositor that dies in the middle of a run: the run ends at once,
//   says why, lets go of its keys, and the way in stays lost.

#include "compositor.hpp"
#include "recorder_client.hpp"

#include "engine/engine_test_support.hpp"
#include "engine/keyboard_backend.hpp"
#include "engine/morvane_engine.hpp"
#include "engine/x11/keyboard_x11.hpp"
#include "harness/x_harness.hpp"

#include <gtest/gtest.h>

// Xlib after gtest: its macros (None, Bool) clash with gtest's names.
#include "support/x_keymap.hpp"
#include "support/x_raw_keys.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <unistd.h>

using namespace morvane::e2e::wayland;
using namespace std::chrono_literals;
using morvane::KeyboardBackend;
using morvane::Reach;
using morvane::testing::Recorder;

namespace {

const char* const kNotDelivered = "no X11 window has the keyboard focus (a native Wayland window may be in front)";

// The compositor's displays in this process's environment while it lives,
// as the program finds them in its own.
class ClientOf {
public:
    explicit ClientOf(const Compositor& c) {
        set("WAYLAND_DISPLAY", c.socket());
        set("DISPLAY", c.x_display());
        set("XAUTHORITY", env_value(c.client_env(), "XAUTHORITY"));
    }
    ~ClientOf() {
        for (const auto& [name, value] : _saved)
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
    }
    ClientOf(const ClientOf&) = delete;
    ClientOf& operator=(const ClientOf&) = delete;

private:
    void set(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        _saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value.empty())
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> _saved;
};

bool has_wm_state(Display* d, Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool has = XGetWindowProperty(d, w, XInternAtom(d, "WM_STATE", False), 0, 0, False, AnyPropertyType, &type,
                                        &format, &count, &after, &data) == Success &&
                     type != None;
    if (data) XFree(data);
    return has;
}

// The X11 focus, in words: "None", "PointerRoot", or the window's shape.
std::string describe_focus(Display* d) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None) return "None";
    if (focus == PointerRoot) return "PointerRoot";
    if (focus == DefaultRootWindow(d)) return "the root window";
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, focus, &a)) return "a window that is gone";
    char text[200];
    std::snprintf(text, sizeof text, "a %dx%d %s window at %d,%d, %s, %s", a.width, a.height,
                  a.c_class == InputOnly ? "input-only" : "input-output", a.x, a.y,
                  a.override_redirect ? "override-redirect" : "managed by the window manager",
                  has_wm_state(d, focus) ? "with WM_STATE" : "without WM_STATE");
    return text;
}

Window focus_of(Display* d) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    return focus;
}

struct Kind {
    const char* name;
    Compositor::Kind kind;
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }
std::string kind_name(const ::testing::TestParamInfo<Kind>& info) { return info.param.name; }

// ---- XTest through XWayland, a native window in front -----------------------

class XWaylandFocus : public ::testing::TestWithParam<Kind> {};

TEST_P(XWaylandFocus, NoKeyDownWhileANativeWindowIsInFront) {
    std::unique_ptr<Compositor> compositor;
    ASSERT_NO_THROW(compositor = Compositor::start(GetParam().kind));
    const ClientOf client(*compositor);
    WaylandRecorder recorder(*compositor, MORVANE_WAYLAND_RECORDER);
    ASSERT_TRUE(recorder.wait_focused(15s)) << recorder.log() << compositor->log();

    Display* d = XOpenDisplay(compositor->x_display().c_str());
    ASSERT_NE(d, nullptr) << "cannot open XWayland " << compositor->x_display();
    morvane::testing::RawKeys raw(d);
    ASSERT_TRUE(raw.ok());
    std::printf("note: %s: XWayland's focus with a native Wayland window in front: %s\n", compositor->name(),
                describe_focus(d).c_str());
    const std::shared_ptr<KeyboardBackend> kb = morvane::open_x11_keyboard(true);
    try {
        kb->press_key("a");
        ADD_FAILURE() << "the key-down went out; the focus is " << describe_focus(d);
    } catch (const morvane::KeyNotDelivered& e) {
        EXPECT_EQ(std::string(e.what()), kNotDelivered);
    }
    EXPECT_NO_THROW(kb->release_key("a"));
    EXPECT_EQ(raw.take().presses, 0) << "XWayland took a key event";
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(recorder.events().empty()) << dump(recorder.events());

    // An X11 window the window manager gives the focus to gets the key.
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 20, 20, 200, 120, 0, 0, 0);
    XSelectInput(d, w, KeyPressMask | KeyReleaseMask);
    XStoreName(d, w, "morvane-delivery-test");
    // A window that says it takes the keyboard, as toolkits' windows do.
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(d, w, &hints);
    XMapRaised(d, w);
    XSync(d, False);
    auto end = Clock::now() + 10s;
    while (focus_of(d) != w && Clock::now() < end) std::this_thread::sleep_for(20ms);
    if (focus_of(d) != w) {
        // A window manager that does not focus a new window over the one in
        // front (seen once with sway 1.10 on a loaded machine) is asked as a
        // pager would: _NET_ACTIVE_WINDOW.
        XEvent ask{};
        ask.xclient.type = ClientMessage;
        ask.xclient.window = w;
        ask.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
        ask.xclient.format = 32;
        ask.xclient.data.l[0] = 2;  // from a pager
        ask.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ask);
        XSync(d, False);
        end = Clock::now() + 10s;
        while (focus_of(d) != w && Clock::now() < end) std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(focus_of(d), w) << "the window manager did not focus the X11 window: " << describe_focus(d);
    EXPECT_TRUE(has_wm_state(d, w)) << "the window manager did not manage it";
    EXPECT_NO_THROW(kb->press_key("a"));
    EXPECT_NO_THROW(kb->release_key("a"));
    const auto keys = raw.take();
    EXPECT_EQ(keys.presses, 1);
    EXPECT_EQ(keys.releases, 1);
    XEvent ev;
    EXPECT_TRUE(XCheckTypedWindowEvent(d, w, KeyPress, &ev)) << "the X11 window got no key-down";

    // A character the compositor's layout lacks goes out on a keycode
    // borrowed for it and arrives as its keysym; the mapping is as it was
    // once the keyboard lets go. (The lookup first: Xlib follows changes to
    // the mapping from its first lookup on, see support/x_window.hpp.)
    (void)XKeysymToKeycode(d, XK_a);
    const auto mapping_before = morvane::testing::XKeymap::of(d);
    ASSERT_EQ(XKeysymToKeycode(d, XK_eacute), 0) << "the layout has \u00e9";
    EXPECT_NO_THROW(kb->press_key("\xC3\xA9"));
    EXPECT_NO_THROW(kb->release_key("\xC3\xA9"));
    EXPECT_EQ(raw.take().presses, 1);
    ASSERT_TRUE(XCheckTypedWindowEvent(d, w, KeyPress, &ev)) << "the X11 window got no key-down";
    EXPECT_EQ(morvane::testing::keysym_name(XLookupKeysym(&ev.xkey, 0)), "eacute");
    kb->release_all();
    const auto mapping_after = morvane::testing::XKeymap::of(d);
    EXPECT_EQ(mapping_after, mapping_before) << mapping_after.changes_since(mapping_before);

    // A native window comes in front of it: the focus the window manager
    // leaves then (sway: None after an X11 window had it) reaches nobody.
    {
        WaylandRecorder front(*compositor, MORVANE_WAYLAND_RECORDER);
        ASSERT_TRUE(front.wait_focused(15s)) << front.log();
        const auto left = Clock::now() + 5s;
        while (focus_of(d) == w && Clock::now() < left) std::this_thread::sleep_for(20ms);
        std::printf("note: %s: after an X11 window had it: %s\n", compositor->name(), describe_focus(d).c_str());
        EXPECT_THROW(kb->press_key("a"), morvane::KeyNotDelivered) << describe_focus(d);
        EXPECT_NO_THROW(kb->release_key("a"));
        EXPECT_EQ(raw.take().presses, 0) << "XWayland took a key event";
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(front.events().empty()) << dump(front.events());
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
}

INSTANTIATE_TEST_SUITE_P(Wayland, XWaylandFocus,
                         ::testing::Values(Kind{"sway", Compositor::Kind::sway}, Kind{"kwin", Compositor::Kind::kwin},
                                           Kind{"mutter", Compositor::Kind::mutter}),
                         kind_name);

// ---- kwin without the fake-input grant ---------------------------------------

class KwinWithoutGrant : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_THROW(compositor = Compositor::start_kwin_checking({}));
        recorder = std::make_unique<WaylandRecorder>(*compositor, MORVANE_WAYLAND_RECORDER);
        ASSERT_TRUE(recorder->wait_focused(15s)) << recorder->log() << compositor->log();
    }
    void TearDown() override {
        recorder.reset();
        if (compositor) compositor->stop();
    }
    std::unique_ptr<Compositor> compositor;
    std::unique_ptr<WaylandRecorder> recorder;
};

// The run as the program makes it, its log read through the engine's own
// reports: each key is not delivered, with the reason, and none counts.
TEST_F(KwinWithoutGrant, RunLogsEveryKeyAsNotDelivered) {
    const ClientOf client(*compositor);
    const morvane::KeyboardFacility facility{morvane::open_platform_keyboard(), ""};
    EXPECT_EQ(facility.way_in(), "xwayland");
    EXPECT_EQ(facility.reaches(), Reach::x11_only);
    Recorder log;
    morvane::MorvaneEngine engine(log.log_fn(), log.status_fn(), log.stats_fn(), facility);
    morvane::RunSettings settings;
    settings.keys = {"x"};
    settings.interval_fixed = 1;
    engine.start(settings);
    const std::string line = std::string("Key 'x' not delivered: ") + kNotDelivered;
    const bool three = log.wait_until([&](const auto& rs) { return Recorder::count_logs(rs, line) >= 3; }, 20s);
    engine.stop();
    EXPECT_TRUE(log.wait_for_stopped());
    EXPECT_TRUE(three) << ::testing::PrintToString(morvane::testing::describe(log.all()));
    EXPECT_EQ(engine.presses(), 0);
    EXPECT_EQ(engine.not_delivered(), static_cast<std::int64_t>(Recorder::count_logs(log.all(), line)));
    EXPECT_TRUE(recorder->events().empty()) << dump(recorder->events());
    EXPECT_TRUE(recorder->focused());
}

// The real program: --status --json tells the same.
TEST_F(KwinWithoutGrant, StatusCountsTheKeysAsNotDelivered) {
    morvane::e2e::TempDir appdata;
    morvane::e2e::write_settings(appdata.path(),
                                 morvane::e2e::settings_document(morvane::e2e::profile_object({"x"}, 1, true)));
    const Env env = with(compositor->client_env(), "APPDATA", appdata.path());
    const std::string log_path = appdata.path() + "/morvane.log";
    ChildProcess morvane(std::vector<std::string>{MORVANE_EXE}, env, log_path, false, MORVANE_SOURCE_DIR);
    const auto logs = [&] { return morvane::e2e::read_file(log_path) + recorder->log() + compositor->log(); };

    constexpr int kKeys = 3;
    nlohmann::json status;
    Ran answer;
    const auto end = Clock::now() + 30s;
    while (Clock::now() < end && morvane.alive()) {
        answer = run_to_end({MORVANE_EXE, "--status", "--json"}, env, appdata.path() + "/status.log",
                            MORVANE_SOURCE_DIR, 10s);
        status = nlohmann::json::parse(answer.out, nullptr, false);
        if (answer.status == 0 && status.is_object() && status.value("not_delivered", 0) >= kKeys) break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(answer.status, 0) << answer.out << logs();
    ASSERT_TRUE(status.is_object()) << answer.out;
    std::printf("note: kwin without the grant: morvane --status --json: %s", answer.out.c_str());
    EXPECT_EQ(status.value("state", ""), "running") << answer.out;
    EXPECT_GE(status.value("not_delivered", 0), kKeys) << answer.out << logs();
    EXPECT_EQ(status.value("presses", -1), 0) << answer.out;
    EXPECT_EQ(status.value("way_in", ""), "xwayland") << answer.out;
    EXPECT_EQ(status.value("reaches", ""), "x11-only") << answer.out;
    EXPECT_TRUE(recorder->events().empty()) << dump(recorder->events());
    EXPECT_TRUE(recorder->focused()) << "the program's window took the focus\n" << logs();
    kill(morvane.pid(), SIGTERM);
    const auto stop_by = Clock::now() + 10s;
    while (morvane.alive() && Clock::now() < stop_by) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(morvane.alive() ? -1 : morvane.status(), 0) << logs();
}

// ---- a compositor that dies mid-run -------------------------------------------

// The real backend, watched: whether release_all came after the way in was
// lost.
class Watched final : public KeyboardBackend {
public:
    explicit Watched(std::shared_ptr<KeyboardBackend> inner) : _inner(std::move(inner)) {}
    void press_key(const std::string& key) override { _inner->press_key(key); }
    void release_key(const std::string& key) override { _inner->release_key(key); }
    bool is_key_down(const std::string& key) override { return _inner->is_key_down(key); }
    void release_all() noexcept override {
        if (_inner->reaches() == Reach::none) ++released_after_loss;
        _inner->release_all();
    }
    std::string way_in() const override { return _inner->way_in(); }
    Reach reaches() const override { return _inner->reaches(); }

    std::atomic<int> released_after_loss{0};

private:
    std::shared_ptr<KeyboardBackend> _inner;
};

class CompositorDies : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        // The senders: this test (its own run) and the program.
        ASSERT_NO_THROW(compositor = Compositor::start(GetParam().kind, {self_exe(), MORVANE_EXE}));
        recorder = std::make_unique<WaylandRecorder>(*compositor, MORVANE_WAYLAND_RECORDER);
        ASSERT_TRUE(recorder->wait_focused(15s)) << recorder->log() << compositor->log();
    }
    void TearDown() override {
        recorder.reset();
        if (compositor) compositor->stop();
    }
    bool wait_presses(std::size_t n, std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        for (;;) {
            std::size_t presses = 0;
            for (const auto& e : recorder->events()) presses += e.press;
            if (presses >= n) return true;
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
    }
    std::unique_ptr<Compositor> compositor;
    std::unique_ptr<WaylandRecorder> recorder;
};

// The run as the program makes it, over the way in the compositor offers
// and XWayland's key state: within 2 s of the compositor's end the run has
// ended with the reason and let go of its keys, and the way in stays lost.
TEST_P(CompositorDies, RunEndsAtOnceAndLetsGoOfItsKeys) {
    const ClientOf client(*compositor);
    const auto watched = std::make_shared<Watched>(morvane::open_platform_keyboard());
    EXPECT_EQ(watched->way_in(), GetParam().kind == Compositor::Kind::sway ? "wlr-virtual-keyboard" : "kde-fake-input");
    Recorder log;
    morvane::MorvaneEngine engine(log.log_fn(), log.status_fn(), log.stats_fn(), morvane::KeyboardFacility{watched, ""});
    morvane::RunSettings settings;
    settings.keys = {"a"};
    settings.interval_fixed = 1;
    engine.start(settings);
    ASSERT_TRUE(wait_presses(2, 20s)) << dump(recorder->events()) << compositor->log();
    const auto crashed = Clock::now();
    compositor->crash();
    const std::regex line(R"(Keys cannot be sent any more: .*Wayland compositor.*\. Restart Morvane to send keys again\.)");
    const bool ended = log.wait_until(
        [&](const auto& rs) {
            for (const auto& r : rs)
                if (Recorder::message_of(r.text) == "Engine stopped") return true;
            return false;
        },
        2s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - crashed);
    const auto reports = log.all();
    ASSERT_TRUE(ended) << ::testing::PrintToString(morvane::testing::describe(reports));
    std::size_t lines = 0;
    for (const auto& r : reports) lines += std::regex_match(Recorder::message_of(r.text), line);
    EXPECT_EQ(lines, 1u) << ::testing::PrintToString(morvane::testing::describe(reports));
    EXPECT_GE(watched->released_after_loss.load(), 1) << "no release_all after the loss";
    EXPECT_EQ(watched->reaches(), Reach::none);
    std::printf("figure: %s_killed_to_run_ended_ms %lld\n", compositor->name(), static_cast<long long>(took.count()));
    // Later calls fail at once, whatever is left of the connection.
    const auto t0 = Clock::now();
    EXPECT_THROW(watched->press_key("a"), morvane::WayInLost);
    EXPECT_THROW((void)watched->is_key_down("f12"), morvane::WayInLost);
    EXPECT_LT(Clock::now() - t0, 1s);
}

// The real program: its window lives on XWayland, which goes with the
// compositor; the program ends with it (Qt ends it when its display goes)
// instead of running on, and does not hang on its way out.
TEST_P(CompositorDies, ProgramEndsWithItsDesktop) {
    morvane::e2e::TempDir appdata;
    morvane::e2e::write_settings(appdata.path(),
                                 morvane::e2e::settings_document(morvane::e2e::profile_object({"a"}, 1, true)));
    const std::string log_path = appdata.path() + "/morvane.log";
    ChildProcess morvane(std::vector<std::string>{MORVANE_EXE}, with(compositor->client_env(), "APPDATA", appdata.path()),
                         log_path, false, MORVANE_SOURCE_DIR);
    ASSERT_TRUE(wait_presses(2, 25s)) << dump(recorder->events()) << morvane::e2e::read_file(log_path);
    const auto crashed = Clock::now();
    compositor->crash();
    while (morvane.alive() && Clock::now() - crashed < 10s) std::this_thread::sleep_for(10ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - crashed);
    // Ended, not stuck on the way out (the exit handlers of a process whose
    // threads met the broken display at once); the exit itself, with the
    // sanitizers' leak check, may take a moment.
    EXPECT_FALSE(morvane.alive()) << morvane::e2e::read_file(log_path);
    EXPECT_LT(took, 5s);
    EXPECT_NE(morvane.status(), 0) << "a program that lost its desktop said it was done";
    std::printf("figure: %s_killed_to_program_ended_ms %lld (status %d)\n", compositor->name(),
                static_cast<long long>(took.count()), morvane.status());
}

INSTANTIATE_TEST_SUITE_P(Wayland, CompositorDies,
                         ::testing::Values(Kind{"sway", Compositor::Kind::sway}, Kind{"kwin", Compositor::Kind::kwin}),
                         kind_name);

}  // namespace
