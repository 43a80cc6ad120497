// The GNOME keyboard against a real headless mutter: a session through
// Mutter's RemoteDesktop interface, and key events that reach a native
// Wayland window in order, at their shift level, and come up on
// release_all.

#include "engine/wayland/gnome_remote_desktop.hpp"
#include "mutter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

using morvane::KeyboardBackend;
using morvane::wayland::open_gnome_remote_desktop;
using morvane::wayland::RemoteDesktopOptions;
using namespace morvane::e2e;
using namespace std::chrono_literals;

namespace {

bool is_modifier(std::uint32_t keysym) { return keysym >= 0xffe1 && keysym <= 0xffee; }

std::vector<WaylandKey> without_modifiers(std::vector<WaylandKey> keys) {
    keys.erase(std::remove_if(keys.begin(), keys.end(), [](auto& k) { return is_modifier(k.keysym); }), keys.end());
    return keys;
}

bool wait_keys(const RecorderProcess& r, size_t n, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (without_modifiers(r.keys()).size() < n && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    return without_modifiers(r.keys()).size() >= n;
}

class GnomeKeyboard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mutter.ok()) << mutter.error();
        mutter.enter();
        recorder.emplace(MORVANE_RECORDER);
        ASSERT_TRUE(recorder->wait_focused(15s)) << recorder->output() << mutter.log();
        RemoteDesktopOptions options;
        options.route = RemoteDesktopOptions::Route::mutter;
        kb = open_gnome_remote_desktop(nullptr, options);
        ASSERT_NE(kb, nullptr) << "Mutter's RemoteDesktop was not found on the test's bus";
        // A headless mutter has no keyboard until the session's: the window
        // binds one only once mutter announces it. Shift taps until the
        // window sees one (the checks below leave modifiers aside).
        for (int i = 0; i < 40 && recorder->keys().empty(); ++i) {
            kb->press_key("shift");
            kb->release_key("shift");
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_FALSE(recorder->keys().empty()) << "the window never received a key";
    }

    HeadlessMutter mutter;
    std::optional<RecorderProcess> recorder;
    std::shared_ptr<KeyboardBackend> kb;
};

TEST_F(GnomeKeyboard, KeysArriveInOrderAtTheirLevel) {
    struct Step {
        const char* name;
        std::uint32_t keysym;  // as the window receives it
        char32_t text;
    };
    const Step steps[] = {
        {"a", 0x61, U'a'}, {"b", 0x62, U'b'},   {"enter", 0xff0d, U'\r'}, {"!", 0x21, U'!'},
        {"Z", 0x7a, U'z'}, {"f5", 0xffc2, 0},  {"space", 0x20, U' '},    {"1", 0x31, U'1'},
    };
    std::vector<double> latency_ms;
    size_t seen = 0;
    for (const auto& s : steps) {
        const auto sent = monotonic_us();
        kb->press_key(s.name);
        ASSERT_TRUE(wait_keys(*recorder, seen + 1, 2s)) << s.name << "\n" << dump(recorder->keys());
        latency_ms.push_back(double(without_modifiers(recorder->keys())[seen].monotonic_us - sent) / 1000.0);
        std::this_thread::sleep_for(30ms);
        kb->release_key(s.name);
        seen += 2;
        ASSERT_TRUE(wait_keys(*recorder, seen, 2s)) << s.name << "\n" << dump(recorder->keys());
    }
    const auto keys = without_modifiers(recorder->keys());
    ASSERT_EQ(keys.size(), 2 * std::size(steps)) << dump(recorder->keys());
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].name);
        const WaylandKey& down = keys[2 * i];
        const WaylandKey& up = keys[2 * i + 1];
        EXPECT_TRUE(down.down);
        EXPECT_FALSE(up.down);
        EXPECT_EQ(down.keysym, steps[i].keysym);
        EXPECT_EQ(up.keysym, steps[i].keysym);
        if (steps[i].text) {
            EXPECT_EQ(down.text, steps[i].text);
        }
        // A 30 ms tap, as the compositor stamped it.
        const auto tap = std::int64_t(up.compositor_ms) - std::int64_t(down.compositor_ms);
        EXPECT_GE(tap, 15);
        EXPECT_LE(tap, 150);
    }
    // The shift that "!" needs comes and goes around it.
    const auto all = recorder->keys();
    const auto bang = std::find_if(all.begin(), all.end(), [](auto& k) { return k.keysym == 0x21 && k.down; });
    ASSERT_NE(bang, all.end());
    EXPECT_TRUE(std::any_of(all.begin(), bang, [](auto& k) { return k.keysym == 0xffe1 && k.down; }));

    std::sort(latency_ms.begin(), latency_ms.end());
    std::printf("figure: gnome_mutter_press_to_window_ms median=%.2f min=%.2f max=%.2f n=%zu\n",
                latency_ms[latency_ms.size() / 2], latency_ms.front(), latency_ms.back(), latency_ms.size());
}

TEST_F(GnomeKeyboard, ReleaseAllLetsGoOfHeldKeys) {
    kb->press_key("c");
    kb->press_key("right ctrl");
    kb->press_key("d");
    ASSERT_TRUE(wait_keys(*recorder, 2, 2s)) << dump(recorder->keys());
    std::this_thread::sleep_for(100ms);
    kb->release_all();
    ASSERT_TRUE(wait_keys(*recorder, 4, 2s)) << dump(recorder->keys());
    std::this_thread::sleep_for(200ms);

    // Every key that went down came up, the modifier too.
    std::vector<std::uint32_t> held;
    for (const auto& k : recorder->keys()) {
        if (k.down)
            held.push_back(k.keysym);
        else
            held.erase(std::remove(held.begin(), held.end(), k.keysym), held.end());
    }
    EXPECT_TRUE(held.empty()) << dump(recorder->keys());
    const auto keys = recorder->keys();
    EXPECT_TRUE(std::any_of(keys.begin(), keys.end(), [](auto& k) { return k.keysym == 0xffe4 && !k.down; }))
        << dump(keys);
}

}  // namespace
