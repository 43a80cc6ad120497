// The real X11 keyboard against a real X server (Xvfb under scripts/test):
// key events reach a window of our own, the global key state sees keys that
// another process holds down, and a missing display or XTest is explained.

#include "engine/key_names.hpp"
#include "engine/morvane_engine.hpp"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using morvane::KeyboardError;
using morvane::MorvaneEngine;

namespace {

template <typename F>
bool eventually(F cond, std::chrono::milliseconds timeout = 3s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class X11Keyboard : public ::testing::Test {
protected:
    Display* dpy = nullptr;
    Window win = 0;

    void SetUp() override {
        const char* d = std::getenv("DISPLAY");
        ASSERT_TRUE(d != nullptr && *d != '\0')
            << "DISPLAY is not set: the X11 keyboard tests need an X server. Run them under "
               "xvfb-run -a -s \"-screen 0 1920x1080x24\" ctest (scripts/test does this).";
        const auto& kb = morvane::system_keyboard();
        ASSERT_TRUE(kb.present()) << kb.missing_reason;
        dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr) << "cannot open the X display " << d;
    }

    void TearDown() override {
        if (win) XDestroyWindow(dpy, win);
        if (dpy) XCloseDisplay(dpy);
    }

    // A mapped window of our own that has the keyboard focus.
    void open_focused_window() {
        win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 10, 10, 200, 150, 0, 0, 0);
        XSelectInput(dpy, win, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapRaised(dpy, win);
        XEvent ev;
        do XNextEvent(dpy, &ev);
        while (ev.type != MapNotify);
        XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
        XSync(dpy, False);
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(dpy, &focus, &revert);
        ASSERT_EQ(focus, win) << "our window did not get the keyboard focus";
        // Nothing left over from mapping.
        while (XPending(dpy)) XNextEvent(dpy, &ev);
    }

    std::optional<XKeyEvent> next_key_event(std::chrono::milliseconds timeout = 3s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            while (XPending(dpy)) {
                XEvent ev;
                XNextEvent(dpy, &ev);
                if (ev.type == KeyPress || ev.type == KeyRelease) return ev.xkey;
            }
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }

    // The keysyms on the first two levels of a key, as the layout has them.
    std::vector<KeySym> keysyms_of(unsigned keycode) {
        return {XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(keycode), 0, 0),
                XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(keycode), 0, 1)};
    }

    // Whether `keysym`'s key is down in the server's key state.
    bool server_key_down(KeySym keysym) {
        char keys[32];
        XQueryKeymap(dpy, keys);
        const KeyCode kc = XKeysymToKeycode(dpy, keysym);
        return kc != 0 && (keys[kc / 8] & (1 << (kc % 8)));
    }
};

TEST_F(X11Keyboard, KeyActionReachesOurWindow) {
    open_focused_window();
    struct Case {
        const char* key;
        morvane::KeyMode mode;
        std::int64_t hold_ms;
        KeySym keysym;
        unsigned long min_ms, max_ms;  // key-down to key-up, in server time
    };
    using morvane::KeyMode;
    const std::vector<Case> cases = {
        {"a", KeyMode::press, 0, XK_a, 25, 500},
        {"page up", KeyMode::hold, 200, XK_Prior, 195, 900},
        {"num 5", KeyMode::press, 0, XK_KP_5, 25, 500},
        {"<", KeyMode::press, 0, XK_less, 25, 500},  // not a table name: found through the layout
    };
    MorvaneEngine engine;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        morvane::RunSettings settings;
        settings.key_mode = c.mode;
        settings.hold_duration_ms = c.hold_ms;
        engine.trigger_key_once(c.key, settings);
        const auto down = next_key_event();
        const auto up = next_key_event();
        ASSERT_TRUE(down && up) << "our window did not receive both key events";
        EXPECT_EQ(down->type, KeyPress);
        EXPECT_EQ(up->type, KeyRelease);
        EXPECT_EQ(down->keycode, up->keycode);
        EXPECT_EQ(down->window, win);
        const auto syms = keysyms_of(down->keycode);
        EXPECT_TRUE(syms[0] == c.keysym || syms[1] == c.keysym)
            << "got keycode " << down->keycode << " (" << XKeysymToString(syms[0]) << ")";
        const unsigned long held = up->time - down->time;
        EXPECT_GE(held, c.min_ms);
        EXPECT_LE(held, c.max_ms);
        EXPECT_FALSE(server_key_down(c.keysym));
    }
}

TEST_F(X11Keyboard, SeesAKeyThatAnotherProcessHoldsDown) {
    auto& kb = *morvane::system_keyboard().backend;
    ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0) << "xdotool is missing: scripts/install-deps installs it";
    EXPECT_FALSE(kb.is_key_down("f12"));
    ASSERT_EQ(std::system("xdotool keydown F12"), 0);
    const bool seen_down = eventually([&] { return kb.is_key_down("f12"); });
    ASSERT_EQ(std::system("xdotool keyup F12"), 0);
    EXPECT_TRUE(seen_down);
    EXPECT_TRUE(eventually([&] { return !kb.is_key_down("f12"); }));
}

// The key state is followed, not asked for: a key that another client holds
// down while a window of yet another client has the focus shows within one
// 50 ms check of the engine, and a keyboard opened while the key is already
// down sees it at once.
TEST_F(X11Keyboard, KeyStateOfOtherClientsShowsWithinOneCheck) {
    ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0) << "xdotool is missing: scripts/install-deps installs it";
    open_focused_window();
    auto kb = morvane::open_platform_keyboard();
    const auto within_one_check = [&](morvane::KeyboardBackend& k, bool down) {
        return eventually([&] { return k.is_key_down("f11") == down; }, 50ms);
    };
    EXPECT_FALSE(kb->is_key_down("f11"));
    ASSERT_EQ(std::system("xdotool keydown F11"), 0);
    const bool seen = within_one_check(*kb, true);
    auto opened_later = morvane::open_platform_keyboard();
    const bool seen_at_open = opened_later->is_key_down("f11");
    ASSERT_EQ(std::system("xdotool keyup F11"), 0);
    EXPECT_TRUE(seen);
    EXPECT_TRUE(seen_at_open);
    EXPECT_TRUE(within_one_check(*kb, false));
    EXPECT_TRUE(within_one_check(*opened_later, false));
}

TEST_F(X11Keyboard, GenericModifiersAndReleaseAll) {
    open_focused_window();
    auto& kb = *morvane::system_keyboard().backend;
    kb.press_key("left shift");
    kb.press_key("right ctrl");
    EXPECT_TRUE(kb.is_key_down("shift"));
    EXPECT_TRUE(kb.is_key_down("left shift"));
    EXPECT_FALSE(kb.is_key_down("right shift"));
    EXPECT_TRUE(kb.is_key_down("ctrl"));
    EXPECT_TRUE(server_key_down(XK_Shift_L));
    EXPECT_TRUE(server_key_down(XK_Control_R));
    kb.release_all();
    EXPECT_TRUE(eventually([&] { return !server_key_down(XK_Shift_L) && !server_key_down(XK_Control_R); }));
    EXPECT_FALSE(kb.is_key_down("shift"));
    EXPECT_FALSE(kb.is_key_down("ctrl"));
}

TEST_F(X11Keyboard, NamesItCannotPlaceFailWithTheName) {
    auto& kb = *morvane::system_keyboard().backend;
    struct Case {
        const char* key;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"foo", "Unknown key name: 'foo'"},
        {"", "Unknown key name: ''"},
        {"\xE2\x82\xAC", "Key '\xE2\x82\xAC' is not on the current keyboard layout"},  // € on a US layout
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        for (int op = 0; op < 3; ++op) {
            try {
                if (op == 0) kb.press_key(c.key);
                if (op == 1) kb.release_key(c.key);
                if (op == 2) (void)kb.is_key_down(c.key);
                ADD_FAILURE() << "operation " << op << " did not fail";
            } catch (const KeyboardError& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        }
    }
}

// Every table keysym is a real, named keysym, and every key but F13 to F24
// (which the X server's default US layout leaves out) has a keycode there;
// a key the layout lacks fails with a clear message.
TEST_F(X11Keyboard, EveryTableKeyIsOnTheDefaultLayout) {
    auto& kb = *morvane::system_keyboard().backend;
    for (const auto& k : morvane::key_table()) {
        SCOPED_TRACE(std::string(k.name));
        EXPECT_NE(XKeysymToString(k.x11_keysym), nullptr);
        if (k.x11_keysym_alt) {
            EXPECT_NE(XKeysymToString(k.x11_keysym_alt), nullptr);
        }
        const bool on_layout = XKeysymToKeycode(dpy, k.x11_keysym) != 0 ||
                               (k.x11_keysym_alt != 0 && XKeysymToKeycode(dpy, k.x11_keysym_alt) != 0);
        const bool f13_to_f24 = k.x11_keysym >= XK_F13 && k.x11_keysym <= XK_F24;
        EXPECT_EQ(on_layout, !f13_to_f24);
        if (!on_layout) {
            try {
                kb.press_key(std::string(k.name));
                ADD_FAILURE() << "pressing a key the layout lacks did not fail";
            } catch (const KeyboardError& e) {
                EXPECT_EQ(std::string(e.what()), "Key '" + std::string(k.name) + "' is not on the current keyboard layout");
            }
        }
    }
}

// Keycodes that the current map leaves empty, bound to keysyms for one test
// through the server's keyboard mapping; emptied again at the end.
class SpareKeycodes {
public:
    SpareKeycodes(Display* dpy, int wanted) : _dpy(dpy) {
        XDisplayKeycodes(dpy, &_min, &_max);
        KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(_min), _max - _min + 1, &_width);
        for (int kc = _max; kc >= _min && static_cast<int>(codes.size()) < wanted; --kc) {
            bool empty = true;
            for (int i = 0; i < _width; ++i) empty = empty && map[(kc - _min) * _width + i] == NoSymbol;
            if (empty) codes.push_back(static_cast<KeyCode>(kc));
        }
        XFree(map);
    }
    ~SpareKeycodes() {
        for (const KeyCode kc : codes) bind(kc, NoSymbol);
    }
    SpareKeycodes(const SpareKeycodes&) = delete;
    SpareKeycodes& operator=(const SpareKeycodes&) = delete;

    // Puts `keysym` alone on `kc` (NoSymbol empties it); returns once the
    // server has made the change and sent its notices.
    void bind(KeyCode kc, KeySym keysym) {
        std::vector<KeySym> row(static_cast<std::size_t>(_width), NoSymbol);
        row[0] = keysym;
        XChangeKeyboardMapping(_dpy, kc, _width, row.data(), 1);
        XSync(_dpy, False);
    }
    // What the server's map holds on `kc` now (not this client's copy).
    KeySym keysym_on(KeyCode kc) const {
        int width = 0;
        KeySym* row = XGetKeyboardMapping(_dpy, kc, 1, &width);
        const KeySym first = row ? row[0] : NoSymbol;
        XFree(row);
        return first;
    }

    std::vector<KeyCode> codes;

private:
    Display* _dpy;
    int _min = 0, _max = 0, _width = 0;
};

// The layout changes while the keyboard lives (another layout chosen, a
// remapping tool): a character the old layout lacked is pressed on the key
// that now has it, and a name looked up before the change is looked up again.
TEST_F(X11Keyboard, FollowsAKeyboardMappingChangedWhileItLives) {
    open_focused_window();
    SpareKeycodes spare(dpy, 2);
    ASSERT_EQ(spare.codes.size(), 2u) << "the keyboard map has no two empty keycodes";
    const KeyCode first = spare.codes[0], second = spare.codes[1];
    const std::optional<int> on_first = first, on_second = second;
    auto kb = morvane::open_platform_keyboard();
    // The keycode that a press and release of `key` arrived on.
    const auto press = [&](const std::string& key) -> std::optional<int> {
        try {
            kb->press_key(key);
            kb->release_key(key);
        } catch (const KeyboardError& e) {
            ADD_FAILURE() << e.what();
            return std::nullopt;
        }
        const auto down = next_key_event();
        const auto up = next_key_event();
        if (!down || !up || down->type != KeyPress || up->type != KeyRelease || down->keycode != up->keycode)
            return std::nullopt;
        return static_cast<int>(down->keycode);
    };
    // In use before the change, as a running keyboard is.
    ASSERT_EQ(press("a"), std::optional<int>(XKeysymToKeycode(dpy, XK_a)));
    struct Case {
        const char* key;
        KeySym keysym;
    };
    const std::vector<Case> cases = {
        {"\xC3\xA9", XK_eacute},  // é: a Latin-1 keysym
        {"\xC5\xB5", 0x1000175},  // ŵ: a keysym of the Unicode range
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Looked up once on the old layout, which lacks it.
        try {
            kb->press_key(c.key);
            ADD_FAILURE() << "a character the layout lacks was pressed";
        } catch (const KeyboardError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Key '") + c.key + "' is not on the current keyboard layout");
        }

        spare.bind(first, c.keysym);
        ASSERT_EQ(spare.keysym_on(first), c.keysym);
        EXPECT_EQ(press(c.key), on_first);

        // The name's keycode is remembered from the press just made; the
        // character moves to another key, and the next press follows it.
        spare.bind(first, NoSymbol);
        spare.bind(second, c.keysym);
        EXPECT_EQ(press(c.key), on_second);

        spare.bind(second, NoSymbol);
    }
}

// Starts an X server without XTest on a display of its own choosing.
class ServerWithoutXTest {
public:
    ServerWithoutXTest() {
        int fds[2];
        if (pipe(fds) != 0) return;
        _pid = fork();
        if (_pid == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-extension", "XTEST", "-nolisten", "tcp", "-screen", "0",
                   "320x240x24", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char ch;
        while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
        close(fds[0]);
        if (!number.empty()) display = ":" + number;
    }
    ~ServerWithoutXTest() {
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
        }
    }
    std::string display;

private:
    pid_t _pid = -1;
};

TEST(X11KeyboardOpen, SaysWhatIsMissing) {
    const std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    // The X11 keyboard is what opens without a Wayland display, also when the
    // shell running the tests has one (a terminal on a Wayland desktop).
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const std::optional<std::string> saved_wayland = wayland ? std::optional<std::string>(wayland) : std::nullopt;
    unsetenv("WAYLAND_DISPLAY");
    ServerWithoutXTest no_xtest;
    ASSERT_FALSE(no_xtest.display.empty()) << "could not start Xvfb without XTest";
    struct Case {
        std::optional<std::string> display;
        std::vector<std::string> parts;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {"DISPLAY environment variable is not set", "X11 session", "XWayland"}},
        {"", {"DISPLAY environment variable is not set"}},
        {":4711", {"cannot open the X display ':4711'", "X11 session"}},
        {no_xtest.display, {"the X server on '" + no_xtest.display + "' lacks the XTest extension", "Enable XTest"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display ? *c.display : "(unset)");
        if (c.display)
            setenv("DISPLAY", c.display->c_str(), 1);
        else
            unsetenv("DISPLAY");
        try {
            (void)morvane::open_platform_keyboard();
            ADD_FAILURE() << "opening the keyboard did not fail";
        } catch (const KeyboardError& e) {
            for (const auto& p : c.parts) EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
        }
    }
    setenv("DISPLAY", saved.c_str(), 1);
    if (saved_wayland) setenv("WAYLAND_DISPLAY", saved_wayland->c_str(), 1);
}

}  // namespace
