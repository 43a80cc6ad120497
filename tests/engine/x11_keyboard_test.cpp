// The real X11 keyboard against a real X server (Xvfb under scripts/test):
// key events reach a window of our own, the global key state sees keys that
// another process holds down, and a missing display or XTest is explained.

#include "engine/key_names.hpp"
#include "engine/morvane_engine.hpp"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "support/x_keymap.hpp"
#include "support/x_server.hpp"
#include "support/x_window.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using morvane::KeyboardError;
using morvane::MorvaneEngine;
using morvane::testing::FocusedWindow;
using morvane::testing::SpareKeycodes;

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
        // Keys and keycodes the test left to the process's keyboard go back
        // now, not when it is quiet: the next test may be in another process.
        if (const auto& kb = morvane::system_keyboard(); kb.present()) kb.backend->release_all();
        window.reset();
        if (dpy) XCloseDisplay(dpy);
    }

    std::unique_ptr<FocusedWindow> window;

    // A mapped window of our own that has the keyboard focus.
    void open_focused_window() {
        window = std::make_unique<FocusedWindow>(dpy);
        win = window->id();
        ASSERT_TRUE(window->focused()) << "our window did not get the keyboard focus";
    }

    std::optional<XKeyEvent> next_key_event(std::chrono::milliseconds timeout = 3s) {
        return window->next_key_event(timeout);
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

// An unknown name fails every call with its name. A character the layout
// lacks is pressed and released (on a borrowed keycode), but as a stop key
// it fails: the stop key is read from the keys the user has.
TEST_F(X11Keyboard, NamesItCannotPlaceFailWithTheName) {
    open_focused_window();
    auto& kb = *morvane::system_keyboard().backend;
    struct Case {
        const char* key;
        // What press_key, release_key and is_key_down fail with; null: it
        // succeeds.
        std::array<const char*, 3> messages;
    };
    const std::vector<Case> cases = {
        {"foo", {"Unknown key name: 'foo'", "Unknown key name: 'foo'", "Unknown key name: 'foo'"}},
        {"", {"Unknown key name: ''", "Unknown key name: ''", "Unknown key name: ''"}},
        // € on a US layout
        {"\xE2\x82\xAC", {nullptr, nullptr, "Key '\xE2\x82\xAC' is not on the current keyboard layout"}},
        {"f13", {nullptr, nullptr, "Key 'f13' is not on the current keyboard layout"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        for (std::size_t op = 0; op < 3; ++op) {
            try {
                if (op == 0) kb.press_key(c.key);
                if (op == 1) kb.release_key(c.key);
                if (op == 2) (void)kb.is_key_down(c.key);
                if (c.messages[op]) ADD_FAILURE() << "operation " << op << " did not fail";
            } catch (const KeyboardError& e) {
                EXPECT_EQ(c.messages[op] ? std::string(c.messages[op]) : std::string("(no error)"), std::string(e.what()))
                    << "operation " << op;
            }
        }
    }
}

// Every table keysym is a real, named keysym, and every key but F13 to F24
// (which the X server's default US layout leaves out) has a keycode there;
// a key the layout lacks fails as a stop key with a clear message.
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
                (void)kb.is_key_down(std::string(k.name));
                ADD_FAILURE() << "the state of a key the layout lacks was read";
            } catch (const KeyboardError& e) {
                EXPECT_EQ(std::string(e.what()), "Key '" + std::string(k.name) + "' is not on the current keyboard layout");
            }
        }
    }
}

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
    // The two keycodes are taken (by a placeholder, as another layout has
    // them) until the layout gives them the character.
    const KeySym placeholder = 0x100F8FF;
    spare.bind(first, placeholder);
    spare.bind(second, placeholder);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Looked up once on the old layout, which lacks it: pressed on a
        // keycode borrowed for it, none of the two.
        const std::optional<int> borrowed = press(c.key);
        ASSERT_TRUE(borrowed.has_value());
        EXPECT_NE(borrowed, on_first);
        EXPECT_NE(borrowed, on_second);

        // The layout's own key comes before the borrowed one.
        spare.bind(first, c.keysym);
        ASSERT_EQ(spare.keysym_on(first), c.keysym);
        EXPECT_EQ(press(c.key), on_first);

        // The name's keycode is remembered from the press just made; the
        // character moves to another key, and the next press follows it.
        spare.bind(first, placeholder);
        spare.bind(second, c.keysym);
        EXPECT_EQ(press(c.key), on_second);

        spare.bind(second, placeholder);
    }
}

TEST(X11KeyboardOpen, SaysWhatIsMissing) {
    const std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    // The X11 keyboard is what opens without a Wayland display, also when the
    // shell running the tests has one (a terminal on a Wayland desktop).
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const std::optional<std::string> saved_wayland = wayland ? std::optional<std::string>(wayland) : std::nullopt;
    unsetenv("WAYLAND_DISPLAY");
    const morvane::testing::OwnXServer no_xtest({"-extension", "XTEST"});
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
