// Each way in on its own compositor, driven directly: the keys reach a
// native Wayland window as the names say, characters beyond the layout
// included where the way in allows it, release_all lets go of every held
// key, and the time from a press sent to the window receiving it is printed.
// kwin grants this test program its fake input through a desktop file, as
// it would the installed program.

#include "compositor.hpp"
#include "recorder_client.hpp"

#include "engine/morvane_engine.hpp"
#include "engine/wayland/ways_in.hpp"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>

using namespace morvane::e2e::wayland;
using namespace std::chrono_literals;
using morvane::KeyboardBackend;

namespace {

struct WayCase {
    const char* name;
    Compositor::Kind compositor;
    std::function<std::shared_ptr<KeyboardBackend>(std::shared_ptr<KeyboardBackend>)> open;
    bool own_keymap;  // characters outside the desktop's layout can be typed
};

void PrintTo(const WayCase& c, std::ostream* os) { *os << c.name; }

class WayIn : public ::testing::TestWithParam<WayCase> {
protected:
    void SetUp() override {
        ASSERT_NO_THROW(compositor = Compositor::start(GetParam().compositor, {self_exe()}));
        recorder = std::make_unique<WaylandRecorder>(*compositor, MORVANE_WAYLAND_RECORDER);
        ASSERT_TRUE(recorder->wait_focused(15s)) << recorder->log() << compositor->log();
        // The way in connects where the program would: WAYLAND_DISPLAY.
        setenv("WAYLAND_DISPLAY", compositor->socket().c_str(), 1);
        try {
            keyboard = GetParam().open(nullptr);
        } catch (const std::exception& e) {
            FAIL() << "opening failed: " << e.what() << "\n" << compositor->log();
        }
        ASSERT_NE(keyboard, nullptr) << compositor->name() << " does not offer " << GetParam().name;
        // Every test starts with a keyboard whose keys arrive.
        ASSERT_TRUE(settle()) << dump(recorder->events());
    }
    void TearDown() override {
        recorder.reset();
        if (compositor) compositor->stop();
        unsetenv("WAYLAND_DISPLAY");
    }

    // A keyboard just opened may lose its first keys while the compositor
    // sets the new device up (seen on sway under ThreadSanitizer on a loaded
    // machine): taps `k` until one arrives whole. True when one did.
    bool settle() {
        const auto end = Clock::now() + 20s;
        while (Clock::now() < end) {
            if (tap("k").size() == 2u) return true;
        }
        return false;
    }

    // Presses and releases `key`; the events it caused.
    std::vector<WaylandKey> tap(const std::string& key) {
        const std::size_t before = recorder->events().size();
        keyboard->press_key(key);
        std::this_thread::sleep_for(30ms);
        keyboard->release_key(key);
        recorder->wait_events(before + 2, 3s);
        const auto all = recorder->events();
        return {all.begin() + long(before), all.end()};
    }

    std::unique_ptr<Compositor> compositor;
    std::unique_ptr<WaylandRecorder> recorder;
    std::shared_ptr<KeyboardBackend> keyboard;
};

TEST_P(WayIn, NamedKeysArriveAsTheirKeysyms) {
    struct Key {
        const char* name;
        std::uint32_t keysym;
    };
    const Key keys[] = {{"a", XKB_KEY_a},       {"z", XKB_KEY_z},         {"7", XKB_KEY_7},
                        {"f5", XKB_KEY_F5},     {"enter", XKB_KEY_Return}, {"space", XKB_KEY_space},
                        {"page up", XKB_KEY_Prior}, {"left", XKB_KEY_Left}, {"num 4", XKB_KEY_KP_Left},
                        {"esc", XKB_KEY_Escape}, {"/", XKB_KEY_slash},    {"tab", XKB_KEY_Tab}};
    for (const Key& k : keys) {
        SCOPED_TRACE(k.name);
        const auto events = tap(k.name);
        ASSERT_EQ(events.size(), 2u) << dump(recorder->events()) << compositor->log();
        EXPECT_TRUE(events[0].press);
        EXPECT_FALSE(events[1].press);
        // Num lock is off: the keypad's 4 is its cursor key.
        EXPECT_EQ(events[0].keysym, k.keysym) << dump(events);
        EXPECT_EQ(events[1].keysym, k.keysym) << dump(events);
    }
}

TEST_P(WayIn, CharactersOutsideTheLayout) {
    if (GetParam().own_keymap) {
        // Our keymap grows a key for each: the window reads the character.
        struct Char {
            std::string text;
            std::uint32_t keysym;
        };
        const Char chars[] = {{"é", XKB_KEY_eacute}, {"ß", XKB_KEY_ssharp}, {"€", XKB_KEY_EuroSign},
                              {"ж", XKB_KEY_Cyrillic_zhe}, {"é", XKB_KEY_eacute}};
        for (const Char& ch : chars) {
            SCOPED_TRACE(ch.text);
            const auto events = tap(ch.text);
            ASSERT_EQ(events.size(), 2u) << dump(recorder->events());
            EXPECT_EQ(events[0].text, ch.text) << dump(events);
            EXPECT_EQ(events[0].keysym, ch.keysym) << dump(events);
        }
        // The check before a run passes any character, and takes no key for it.
        const std::size_t before = recorder->events().size();
        EXPECT_NO_THROW(keyboard->check_key("\xE2\x84\xA2"));  // ™
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(recorder->events().size(), before);
    } else {
        // Through the desktop's US layout: there is no key for it.
        try {
            keyboard->press_key("é");
            FAIL() << "'é' was pressed on a US layout";
        } catch (const morvane::KeyboardError& e) {
            EXPECT_STREQ(e.what(), "Key 'é' is not on the current keyboard layout");
        }
        // The check before a run says the same.
        try {
            keyboard->check_key("é");
            FAIL() << "the check passed 'é' on a US layout";
        } catch (const morvane::KeyboardError& e) {
            EXPECT_STREQ(e.what(), "Key 'é' is not on the current keyboard layout");
        }
        EXPECT_NO_THROW(keyboard->check_key("!"));
        // A character the layout has, on a shifted level: the key itself.
        const auto events = tap("!");
        ASSERT_EQ(events.size(), 2u) << dump(recorder->events());
        EXPECT_EQ(events[0].keysym, XKB_KEY_1) << dump(events);
    }
    EXPECT_THROW(keyboard->press_key("no such key"), morvane::KeyboardError);
    EXPECT_THROW(keyboard->check_key("no such key"), morvane::KeyboardError);
}

// A combination through the way in, as the engine presses it: the window
// reads ctrl+c and a capital A with shift.
TEST_P(WayIn, CombinationsArriveWithTheirModifiers) {
    morvane::MorvaneEngine engine({}, {}, {}, morvane::KeyboardFacility{keyboard, ""});
    const std::size_t before = recorder->events().size();
    engine.trigger_key_once("ctrl+c", morvane::RunSettings{});
    engine.trigger_key_once("shift+a", morvane::RunSettings{});
    ASSERT_TRUE(recorder->wait_events(before + 8, 3s)) << dump(recorder->events());
    std::this_thread::sleep_for(200ms);
    const auto all = recorder->events();
    const std::vector<WaylandKey> events(all.begin() + long(before), all.end());
    ASSERT_EQ(events.size(), 8u) << dump(events);
    const std::uint32_t want[] = {XKB_KEY_Control_L, XKB_KEY_c, XKB_KEY_c, XKB_KEY_Control_L,
                                  XKB_KEY_Shift_L,   XKB_KEY_A, XKB_KEY_A, XKB_KEY_Shift_L};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(events[i].press, i % 4 < 2) << i << "\n" << dump(events);
        EXPECT_EQ(events[i].keysym, want[i]) << i << "\n" << dump(events);
    }
    EXPECT_EQ(events[1].text, "\x03") << dump(events);
    EXPECT_EQ(events[5].text, "A") << dump(events);
}

TEST_P(WayIn, ReleaseAllLetsGoOfEveryHeldKey) {
    const std::size_t before = recorder->events().size();
    for (const char* k : {"shift", "x", "f2"}) keyboard->press_key(k);
    ASSERT_TRUE(recorder->wait_events(before + 3, 3s)) << dump(recorder->events());
    keyboard->release_all();
    ASSERT_TRUE(recorder->wait_events(before + 6, 3s)) << dump(recorder->events());
    std::this_thread::sleep_for(200ms);
    const auto all = recorder->events();
    const std::vector<WaylandKey> events(all.begin() + long(before), all.end());
    ASSERT_EQ(events.size(), 6u) << dump(events);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(events[i].press) << dump(events);
    std::vector<std::uint32_t> down, up;
    for (std::size_t i = 0; i < 6; ++i) (i < 3 ? down : up).push_back(events[i].scan_code);
    for (std::size_t i = 3; i < 6; ++i) EXPECT_FALSE(events[i].press) << dump(events);
    std::sort(down.begin(), down.end());
    std::sort(up.begin(), up.end());
    EXPECT_EQ(down, up) << dump(events);
    // Shift was down while x went: the window read a capital.
    EXPECT_EQ(events[1].keysym, XKB_KEY_X) << dump(events);
    // Nothing is held any more: a second call sends nothing.
    keyboard->release_all();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recorder->events().size(), before + 6) << dump(recorder->events());
}

TEST_P(WayIn, LatencyFromPressToWindow) {
    std::vector<double> ms;
    for (int i = 0; i < 30; ++i) {
        const std::size_t before = recorder->events().size();
        const auto sent = Clock::now();
        keyboard->press_key("k");
        ASSERT_TRUE(recorder->wait_events(before + 1, 3s)) << dump(recorder->events());
        const auto got = recorder->events()[before].at;
        ms.push_back(std::chrono::duration<double, std::milli>(got - sent).count());
        keyboard->release_key("k");
        ASSERT_TRUE(recorder->wait_events(before + 2, 3s));
        std::this_thread::sleep_for(10ms);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("figure: %s press-to-window latency over %zu presses: median %.2f ms, min %.2f ms, max %.2f ms\n",
                GetParam().name, ms.size(), ms[ms.size() / 2], ms.front(), ms.back());
    // Behaviour, not speed: every press arrived after it was sent.
    EXPECT_GE(ms.front(), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Wayland, WayIn,
    ::testing::Values(WayCase{"virtual_keyboard_on_sway", Compositor::Kind::sway, &morvane::wayland::open_virtual_keyboard, true},
                      WayCase{"kde_fake_input_on_kwin", Compositor::Kind::kwin, &morvane::wayland::open_kde_fake_input, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Each compositor offers only its own way in: the chooser's order matters
// only where both would be offered.
TEST(WayInOffered, EachCompositorOffersOnlyItsOwn) {
    for (const auto kind : {Compositor::Kind::sway, Compositor::Kind::kwin}) {
        auto c = Compositor::start(kind, {self_exe()});
        setenv("WAYLAND_DISPLAY", c->socket().c_str(), 1);
        const bool sway = kind == Compositor::Kind::sway;
        EXPECT_EQ(morvane::wayland::open_virtual_keyboard(nullptr) != nullptr, sway) << c->name();
        EXPECT_EQ(morvane::wayland::open_kde_fake_input(nullptr) != nullptr, !sway) << c->name();
        unsetenv("WAYLAND_DISPLAY");
    }
}

// kwin keeps its fake input from a program that no desktop file names, and
// the refusal says which program and what its desktop file needs.
TEST(WayInOffered, KwinRefusesAProgramNoDesktopFileNames) {
    auto c = Compositor::start(Compositor::Kind::kwin);
    setenv("WAYLAND_DISPLAY", c->socket().c_str(), 1);
    try {
        (void)morvane::wayland::open_kde_fake_input(nullptr);
        ADD_FAILURE() << "kwin gave fake input to a program no desktop file names\n" << c->log();
    } catch (const morvane::wayland::WayInRefused& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("none names " + self_exe() + ":"), std::string::npos) << what;
        EXPECT_NE(what.find("Exec=" + self_exe() + ", X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input"),
                  std::string::npos)
            << what;
    }
    unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
