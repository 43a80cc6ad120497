// Keys the layout lacks, through the real X11 keyboard (F13 to F24 on the X
// server's default layout, characters of other languages): pressed on a
// spare keycode borrowed for them, they reach an X client as their keysyms.
// The borrowed keycodes stay bound while the keyboard is in use, serve the
// same keysym again, are bound anew when all are taken, and the keyboard
// mapping is as it was once the keyboard is quiet, let go, lost or gone with
// its process.

#include "engine/morvane_engine.hpp"
#include "engine/x11/keyboard_x11.hpp"
#include "engine_test_support.hpp"

#include <gtest/gtest.h>

// Xlib after gtest: its macros (None, Bool) clash with gtest's names.
#include "support/x_keymap.hpp"
#include "support/x_server.hpp"
#include "support/x_window.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using morvane::testing::FocusedWindow;
using morvane::testing::keysym_name;
using morvane::testing::XKeymap;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kEacute = "\xC3\xA9";   // é: a Latin-1 keysym
const std::string kWcircumflex = "\xC5\xB5";  // ŵ: a keysym of the Unicode range
const std::string kEuro = "\xE2\x82\xAC";   // €
const std::string kEacuteCapital = "\xC3\x89";  // É: types É, not é, with no shift held

std::string unmapped(const std::string& key) { return "Key '" + key + "' is not on the current keyboard layout"; }

long long ms_since(Clock::time_point t) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A display with a focused window of the test's own, what its keyboard
// mapping was before, and the X11 keyboard on it.
class Desk {
public:
    // On `display`; empty: the one DISPLAY names.
    explicit Desk(const std::string& display = {}) {
        std::optional<morvane::testing::DisplayVariable> variable;
        if (!display.empty()) variable.emplace(display);
        dpy = XOpenDisplay(nullptr);
        if (dpy == nullptr) return;
        window = std::make_unique<FocusedWindow>(dpy);
        before = XKeymap::of(dpy);
        kb = morvane::open_x11_keyboard();
    }
    ~Desk() {
        kb.reset();
        window.reset();
        if (dpy) XCloseDisplay(dpy);
    }
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;

    bool ok() const { return dpy != nullptr && window->focused(); }
    XKeymap keymap() const { return XKeymap::of(dpy); }

    struct Arrival {
        KeyCode keycode = 0;
        KeySym down = NoSymbol, up = NoSymbol;  // as the window read them
        long held_ms = 0;                       // key-down to key-up, in server time
    };
    // The next key-down and its key-up that the window reads.
    std::optional<Arrival> arrival(std::chrono::milliseconds timeout = 3s) {
        const auto down = window->next_key_event(timeout);
        if (!down || down->type != KeyPress) return std::nullopt;
        const KeySym down_sym = FocusedWindow::keysym(*down);
        const auto up = window->next_key_event(timeout);
        if (!up || up->type != KeyRelease || up->keycode != down->keycode) return std::nullopt;
        return Arrival{static_cast<KeyCode>(down->keycode), down_sym, FocusedWindow::keysym(*up),
                       static_cast<long>(up->time - down->time)};
    }
    // A press and release through the keyboard, and what arrived.
    std::optional<Arrival> tap(const std::string& key) {
        kb->press_key(key);
        kb->release_key(key);
        return arrival();
    }

    Display* dpy = nullptr;
    std::unique_ptr<FocusedWindow> window;
    XKeymap before;
    std::shared_ptr<morvane::KeyboardBackend> kb;
};

// Puts `keysym` alone on `kc` as another client would.
void bind_keycode(Display* d, KeyCode kc, KeySym keysym) {
    const int width = XKeymap::of(d).width;
    std::vector<KeySym> row(static_cast<std::size_t>(width), NoSymbol);
    row[0] = keysym;
    XChangeKeyboardMapping(d, kc, width, row.data(), 1);
    XSync(d, False);
}

TEST(X11BorrowedKeys, KeysTheLayoutLacksArriveAsTheirKeysyms) {
    Desk desk;
    ASSERT_TRUE(desk.ok()) << "needs an X server (xvfb-run, as scripts/test runs it) and the focus on our window";
    morvane::MorvaneEngine engine({}, {}, {}, morvane::KeyboardFacility{desk.kb, ""});
    struct Case {
        std::string key;
        KeySym keysym;
        const char* mode;
        std::int64_t hold_ms;
    };
    const std::vector<Case> cases = {
        {"f13", XK_F13, "press", 0},         {"f24", XK_F24, "hold", 250},  {kEacute, XK_eacute, "press", 0},
        {kWcircumflex, 0x1000175, "hold", 250}, {kEuro, 0x10020AC, "press", 0}, {kEacuteCapital, XK_Eacute, "press", 0},
    };
    std::vector<KeyCode> borrowed;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_EQ(XKeysymToKeycode(desk.dpy, c.keysym), 0) << "the layout has it already";
        morvane::RunSettings settings;
        settings.key_mode = morvane::key_mode_named(c.mode).value();
        settings.hold_duration_ms = c.hold_ms;
        engine.trigger_key_once(c.key, settings);
        const auto a = desk.arrival();
        ASSERT_TRUE(a) << "our window did not get the key-down and key-up";
        EXPECT_EQ(keysym_name(a->down), keysym_name(c.keysym));
        EXPECT_EQ(keysym_name(a->up), keysym_name(c.keysym));
        EXPECT_TRUE(desk.before.empty(a->keycode)) << "keycode " << int(a->keycode) << " was not a spare one";
        if (std::string(c.mode) == "hold") {
            EXPECT_GE(a->held_ms, c.hold_ms - 5);
            EXPECT_LE(a->held_ms, c.hold_ms + 700);
        } else {
            EXPECT_GE(a->held_ms, 25);
            EXPECT_LE(a->held_ms, 500);
        }
        // As a stop key it is not seen: nobody can hold down a borrowed key.
        try {
            (void)desk.kb->is_key_down(c.key);
            ADD_FAILURE() << "the state of a key the layout lacks was read";
        } catch (const morvane::KeyboardError& e) {
            EXPECT_EQ(std::string(e.what()), unmapped(c.key));
        }
        borrowed.push_back(a->keycode);
    }
    EXPECT_EQ(std::set<KeyCode>(borrowed.begin(), borrowed.end()).size(), cases.size()) << "two keys on one keycode";

    // Each again: on the keycode it had, with the keysym it has.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].key);
        const auto a = desk.tap(cases[i].key);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->keycode, borrowed[i]);
        EXPECT_EQ(keysym_name(a->down), keysym_name(cases[i].keysym));
    }
    EXPECT_NE(desk.keymap(), desk.before) << "put back while in use";

    // Once the keyboard is quiet, the mapping is as it was.
    const auto quiet_from = Clock::now();
    EXPECT_TRUE(morvane::testing::eventually([&] { return desk.keymap() == desk.before; }, 20s))
        << desk.keymap().changes_since(desk.before);
    std::printf("figure: x11_borrowed_keycodes_put_back_after_quiet_ms %lld\n", ms_since(quiet_from));
}

// A character or key the layout has on any level is pressed on that key, as
// it always was (no shift added: `A` types `a`), and borrows nothing.
TEST(X11BorrowedKeys, KeysOnTheLayoutBorrowNothing) {
    Desk desk;
    ASSERT_TRUE(desk.ok());
    struct Case {
        const char* key;
        KeySym layout_keysym;  // the key it is pressed on carries this
        KeySym arrives;        // what the window reads without a modifier
    };
    const std::vector<Case> cases = {
        {"a", XK_a, XK_a},
        {"A", XK_A, XK_a},  // the capital is the shift level of the a key
        {"!", XK_exclam, XK_1},
        {"<", XK_less, XK_less},
        {"f12", XK_F12, XK_F12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto a = desk.tap(c.key);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->keycode, XKeysymToKeycode(desk.dpy, c.layout_keysym));
        EXPECT_EQ(keysym_name(a->down), keysym_name(c.arrives));
        EXPECT_EQ(desk.keymap(), desk.before) << desk.keymap().changes_since(desk.before);
    }
}

// A run checks its stop key every 50 ms: that use keeps a borrowed keycode
// bound between keys further apart than the quiet time, so the next press
// of the key and any client still reading the last one find it. Once the
// run has ended, the mapping is put back.
TEST(X11BorrowedKeys, KeptWhileARunLastsAndPutBackWhenItEnds) {
    Desk desk;
    ASSERT_TRUE(desk.ok());
    morvane::testing::Recorder rec;
    morvane::MorvaneEngine engine(rec.log_fn(), rec.status_fn(), rec.stats_fn(), morvane::KeyboardFacility{desk.kb, ""});
    morvane::RunSettings settings;
    settings.keys = {"f13"};
    settings.interval_fixed = 4;  // longer than the quiet time after which keycodes go back
    engine.start(settings);
    const auto first = desk.arrival(15s);
    ASSERT_TRUE(first) << ::testing::PrintToString(morvane::testing::describe(rec.all()));
    EXPECT_EQ(keysym_name(first->down), "F13");
    const auto first_seen = Clock::now();

    // The mapping, sampled until the next key: F13 stays on its keycode.
    std::optional<XKeyEvent> next;
    int samples = 0, late_samples = 0;
    while (!next && Clock::now() - first_seen < 15s) {
        const XKeymap now = desk.keymap();
        EXPECT_EQ(keysym_name(now.row(first->keycode)[0]), "F13") << "put back " << ms_since(first_seen) << " ms after the key";
        ++samples;
        if (Clock::now() - first_seen > 3200ms) ++late_samples;
        next = desk.window->next_key_event(100ms);
    }
    ASSERT_TRUE(next) << "no second key";
    const auto up = desk.window->next_key_event();
    ASSERT_TRUE(up);
    EXPECT_EQ(next->keycode, first->keycode);
    EXPECT_EQ(keysym_name(FocusedWindow::keysym(*next)), "F13");
    // Some samples fell after the quiet time had passed since the key.
    EXPECT_GT(late_samples, 0) << samples << " samples";

    engine.stop();
    ASSERT_TRUE(rec.wait_for_stopped());
    const auto ended = Clock::now();
    EXPECT_TRUE(morvane::testing::eventually([&] { return desk.keymap() == desk.before; }, 20s))
        << desk.keymap().changes_since(desk.before);
    std::printf("figure: x11_borrowed_keycodes_put_back_after_run_ms %lld\n", ms_since(ended));
}

// The way out (release_all: closing, a lost way in) and a keyboard that is
// let go of put the mapping back at once, a borrowed key held down let go
// of first.
TEST(X11BorrowedKeys, PutBackAtOnceWhenLetGo) {
    struct Ending {
        const char* name;
        void (*end)(std::shared_ptr<morvane::KeyboardBackend>& kb);
    };
    const std::vector<Ending> endings = {
        {"release_all", [](std::shared_ptr<morvane::KeyboardBackend>& kb) { kb->release_all(); }},
        {"keyboard destroyed", [](std::shared_ptr<morvane::KeyboardBackend>& kb) { kb.reset(); }},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        Desk desk;
        ASSERT_TRUE(desk.ok());
        const auto tapped = desk.tap(kEacute);
        ASSERT_TRUE(tapped);
        desk.kb->press_key("f14");
        const auto down = desk.window->next_key_event();
        ASSERT_TRUE(down && down->type == KeyPress);
        EXPECT_EQ(keysym_name(FocusedWindow::keysym(*down)), "F14");
        const std::string bound = desk.keymap().changes_since(desk.before);
        EXPECT_NE(bound.find("NoSymbol -> eacute"), std::string::npos) << bound;
        EXPECT_NE(bound.find("NoSymbol -> F14"), std::string::npos) << bound;

        ending.end(desk.kb);
        EXPECT_EQ(desk.keymap(), desk.before) << desk.keymap().changes_since(desk.before);
        const auto up = desk.window->next_key_event();
        ASSERT_TRUE(up) << "the held key was not let go";
        EXPECT_EQ(up->type, KeyRelease);
        EXPECT_EQ(up->keycode, down->keycode);
    }
}

// A borrowed keycode that another client binds meanwhile is theirs: the key
// moves to another spare one, and putting back leaves theirs alone.
TEST(X11BorrowedKeys, AKeycodeSomeoneElseRebindsIsLeftToThem) {
    Desk desk;
    ASSERT_TRUE(desk.ok());
    const auto first = desk.tap(kEacute);
    ASSERT_TRUE(first);
    const KeySym theirs = 0x100F8FF;
    bind_keycode(desk.dpy, first->keycode, theirs);
    const auto second = desk.tap(kEacute);
    ASSERT_TRUE(second);
    EXPECT_NE(second->keycode, first->keycode);
    EXPECT_EQ(keysym_name(second->down), "eacute");

    desk.kb->release_all();
    const XKeymap after = desk.keymap();
    EXPECT_EQ(after.row(first->keycode)[0], theirs);
    EXPECT_TRUE(after.empty(second->keycode));
    bind_keycode(desk.dpy, first->keycode, NoSymbol);
    EXPECT_EQ(desk.keymap(), desk.before) << desk.keymap().changes_since(desk.before);
}

// On an X server of the test's own, whose spare keycodes the test takes:
// at most twelve are borrowed, the one used longest ago is bound anew when
// all are taken, keys held down keep theirs, and with no spare keycode at
// all the key fails with a clear message and the mapping stays as it is.
TEST(X11BorrowedKeys, WhenSpareKeycodesRunOut) {
    const morvane::testing::OwnXServer server;
    ASSERT_FALSE(server.display.empty()) << "could not start Xvfb";
    Desk desk(server.display);
    ASSERT_TRUE(desk.ok());
    const auto tap_arrives = [&](const std::string& key, KeySym keysym) -> KeyCode {
        const auto a = desk.tap(key);
        if (!a) {
            ADD_FAILURE() << key << " did not arrive";
            return 0;
        }
        EXPECT_EQ(keysym_name(a->down), keysym_name(keysym)) << key;
        return a->keycode;
    };

    // Twelve at most, F13 to F24; the thirteenth key takes F13's keycode.
    std::vector<KeyCode> twelve;
    for (int i = 13; i <= 24; ++i) twelve.push_back(tap_arrives("f" + std::to_string(i), XK_F13 + KeySym(i - 13)));
    EXPECT_EQ(tap_arrives(kEacute, XK_eacute), twelve.front());
    const XKeymap at_most = desk.keymap();
    std::size_t changed = 0;
    for (int kc = at_most.min; kc <= at_most.max; ++kc) changed += at_most.row(kc) != desk.before.row(kc);
    EXPECT_EQ(changed, 12u) << at_most.changes_since(desk.before);
    desk.kb->release_all();
    ASSERT_EQ(desk.keymap(), desk.before) << desk.keymap().changes_since(desk.before);

    // Two spare keycodes left.
    morvane::testing::SpareKeycodes taken(desk.dpy, 1000);
    ASSERT_GE(taken.codes.size(), 3u);
    for (std::size_t i = 0; i + 2 < taken.codes.size(); ++i) taken.bind(taken.codes[i], 0x100E000 + i);
    const KeyCode a = tap_arrives("f13", XK_F13);
    const KeyCode b = tap_arrives("f14", XK_F14);
    EXPECT_NE(a, b);
    EXPECT_EQ(tap_arrives("f15", XK_F15), a);
    EXPECT_EQ(tap_arrives("f13", XK_F13), b);

    // Held down, both are kept: a third key has none.
    desk.kb->press_key("f16");
    desk.kb->press_key("f17");
    try {
        desk.kb->press_key("f18");
        ADD_FAILURE() << "a third key went down";
    } catch (const morvane::KeyboardError& e) {
        EXPECT_EQ(std::string(e.what()), unmapped("f18") + ", and every free keycode holds a key that is down");
    }
    desk.kb->release_key("f16");
    desk.kb->release_key("f17");
    for (const KeySym keysym : {XK_F16, XK_F17}) {
        const auto down = desk.window->next_key_event();
        ASSERT_TRUE(down && down->type == KeyPress);
        EXPECT_EQ(keysym_name(FocusedWindow::keysym(*down)), keysym_name(keysym));
    }
    desk.kb->release_all();

    // None left.
    taken.bind(taken.codes[taken.codes.size() - 2], 0x100EFFE);
    taken.bind(taken.codes.back(), 0x100EFFF);
    const XKeymap full = desk.keymap();
    try {
        desk.kb->press_key(kEacute);
        ADD_FAILURE() << "a key went down without a keycode";
    } catch (const morvane::KeyboardError& e) {
        EXPECT_EQ(std::string(e.what()), unmapped(kEacute) + ", and the keyboard mapping has no free keycode to put it on");
    }
    EXPECT_EQ(desk.keymap(), full) << desk.keymap().changes_since(full);
}

// The sockets this process holds open.
std::set<std::string> open_sockets() {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string().rfind("socket:", 0) == 0) out.insert(entry.path().filename().string());
    }
    return out;
}

// The server drops our connection and lives on (as after xkill): the
// borrowed keycodes are put back through a new connection.
TEST(X11BorrowedKeys, PutBackThroughANewConnectionWhenOursIsLost) {
    const morvane::testing::OwnXServer server;
    ASSERT_FALSE(server.display.empty()) << "could not start Xvfb";
    const std::set<std::string> sockets_before = open_sockets();
    Desk desk(server.display);
    ASSERT_TRUE(desk.ok());
    std::vector<int> ours;
    for (const auto& fd : open_sockets())
        if (!sockets_before.count(fd) && std::stoi(fd) != ConnectionNumber(desk.dpy)) ours.push_back(std::stoi(fd));
    ASSERT_EQ(ours.size(), 1u) << "the keyboard's connection is not the one new socket";

    const auto a = desk.tap("f13");
    ASSERT_TRUE(a);
    ASSERT_NE(desk.keymap(), desk.before);
    ASSERT_EQ(::shutdown(ours[0], SHUT_RDWR), 0);
    EXPECT_TRUE(morvane::testing::eventually([&] { return desk.kb->reaches() == morvane::Reach::none; }, 5s));
    EXPECT_THROW(desk.kb->press_key("f13"), morvane::WayInLost);
    desk.kb->release_all();
    EXPECT_EQ(desk.keymap(), desk.before) << desk.keymap().changes_since(desk.before);
}

// A process that ends without letting go of its keyboard (exit() with the
// keyboard alive, as the process's own keyboard always is) puts the
// mapping back on its way out.
TEST(X11BorrowedKeys, PutBackWhenTheProcessEnds) {
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr) << "needs an X server (xvfb-run, as scripts/test runs it)";
    const XKeymap before = XKeymap::of(dpy);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Display* own = XOpenDisplay(nullptr);
        if (own == nullptr) _exit(2);
        static FocusedWindow* const window = new FocusedWindow(own);
        if (!window->focused()) _exit(3);
        // Never let go of, as the process's keyboard is not.
        static auto* const kb = new std::shared_ptr<morvane::KeyboardBackend>(morvane::open_x11_keyboard());
        try {
            (*kb)->press_key("f13");
            (*kb)->release_key("f13");
        } catch (...) {
            _exit(4);
        }
        const XKeymap bound = XKeymap::of(own);
        if (bound == before) _exit(5);
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "2: no display, 3: no focus, 4: the key failed, 5: nothing was borrowed";
    EXPECT_EQ(XKeymap::of(dpy), before) << XKeymap::of(dpy).changes_since(before);
    XCloseDisplay(dpy);
}

}  // namespace
