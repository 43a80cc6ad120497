// The GNOME keyboard against a real headless mutter: a session through
// Mutter's RemoteDesktop interface, and key events that reach a native
// Wayland window in order, at their shift level, and come up on
// release_all; mutter or its bus gone mid-use is a lost way in.

#include "compositor.hpp"
#include "engine/wayland/gnome_remote_desktop.hpp"
#include "recorder_client.hpp"
#include "support/way_in_lost.hpp"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

using morvane::KeyboardBackend;
using morvane::wayland::open_gnome_remote_desktop;
using morvane::wayland::RemoteDesktopOptions;
using namespace morvane::e2e::wayland;
using namespace std::chrono_literals;

namespace {

bool is_modifier(std::uint32_t keysym) { return keysym >= 0xffe1 && keysym <= 0xffee; }

std::vector<WaylandKey> without_modifiers(std::vector<WaylandKey> keys) {
    keys.erase(std::remove_if(keys.begin(), keys.end(), [](auto& k) { return is_modifier(k.keysym); }), keys.end());
    return keys;
}

bool wait_keys(const WaylandRecorder& r, size_t n, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (without_modifiers(r.events()).size() < n && Clock::now() < end) std::this_thread::sleep_for(2ms);
    return without_modifiers(r.events()).size() >= n;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The process behind `name` on the bus at `address` (the daemon answers
// for its own name too), or 0.
pid_t owner_pid(const std::string& address, const char* name) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::uint32_t pid = 0;
    if (r >= 0 && sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "GetConnectionUnixProcessID", &e, &reply, "s", name) >= 0)
        sd_bus_message_read(reply, "u", &pid);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&e);
    sd_bus_flush_close_unref(bus);
    return pid_t(pid);
}

// Whether `pid` has ended (gone, or a zombie its parent has not reaped).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

bool eventually_ended(pid_t pid) {
    const auto end = Clock::now() + 5s;
    while (!ended(pid) && Clock::now() < end) std::this_thread::sleep_for(5ms);
    return ended(pid);
}

class GnomeKeyboard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_THROW(mutter = Compositor::start(Compositor::Kind::mutter));
        recorder.emplace(*mutter, MORVANE_WAYLAND_RECORDER);
        ASSERT_TRUE(recorder->wait_focused(15s)) << recorder->log() << mutter->log();
        // This process opens the session as a client of mutter, on its bus.
        for (const auto& [name, value] : mutter->client_env()) ::setenv(name.c_str(), value.c_str(), 1);
        RemoteDesktopOptions options;
        options.route = RemoteDesktopOptions::Route::mutter;
        kb = open_gnome_remote_desktop(nullptr, options);
        ASSERT_NE(kb, nullptr) << "Mutter's RemoteDesktop was not found on its bus";
        // A headless mutter has no keyboard until the session's, and the
        // window binds one only once mutter announces it: shift taps until
        // the window sees one (the checks below leave modifiers aside).
        for (int i = 0; i < 40 && recorder->events().empty(); ++i) {
            kb->press_key("shift");
            kb->release_key("shift");
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_FALSE(recorder->events().empty()) << "the window never received a key\n" << recorder->log();
    }

    std::unique_ptr<Compositor> mutter;
    std::optional<WaylandRecorder> recorder;
    std::shared_ptr<KeyboardBackend> kb;
};

TEST_F(GnomeKeyboard, KeysArriveInOrderAtTheirLevel) {
    struct Step {
        const char* name;
        std::uint32_t keysym;  // as the window receives it
        const char* text;
    };
    const Step steps[] = {
        {"a", 0x61, "a"}, {"b", 0x62, "b"}, {"enter", 0xff0d, "\r"}, {"!", 0x21, "!"},
        {"Z", 0x7a, "z"}, {"f5", 0xffc2, ""}, {"space", 0x20, " "},   {"1", 0x31, "1"},
    };
    std::vector<double> latency_ms;
    size_t seen = 0;
    for (const auto& s : steps) {
        const auto sent = Clock::now();
        kb->press_key(s.name);
        ASSERT_TRUE(wait_keys(*recorder, seen + 1, 2s)) << s.name << "\n" << dump(recorder->events());
        latency_ms.push_back(ms_between(sent, without_modifiers(recorder->events())[seen].at));
        std::this_thread::sleep_for(30ms);
        kb->release_key(s.name);
        seen += 2;
        ASSERT_TRUE(wait_keys(*recorder, seen, 2s)) << s.name << "\n" << dump(recorder->events());
    }
    const auto keys = without_modifiers(recorder->events());
    ASSERT_EQ(keys.size(), 2 * std::size(steps)) << dump(recorder->events());
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].name);
        const WaylandKey& down = keys[2 * i];
        const WaylandKey& up = keys[2 * i + 1];
        EXPECT_TRUE(down.press);
        EXPECT_FALSE(up.press);
        EXPECT_EQ(down.keysym, steps[i].keysym);
        EXPECT_EQ(up.keysym, steps[i].keysym);
        if (*steps[i].text) {
            EXPECT_EQ(down.text, steps[i].text);
        }
        // A 30 ms tap as the window saw it: a tap, not a hold, with room for
        // a loaded machine (the program's own release has come 230 ms late
        // on two cores under ASan).
        const double tap = ms_between(down.at, up.at);
        EXPECT_GE(tap, 15);
        EXPECT_LE(tap, 500);
    }
    // The shift that "!" needs goes down before it.
    const auto all = recorder->events();
    const auto bang = std::find_if(all.begin(), all.end(), [](auto& k) { return k.keysym == 0x21 && k.press; });
    ASSERT_NE(bang, all.end());
    EXPECT_TRUE(std::any_of(all.begin(), bang, [](auto& k) { return k.keysym == 0xffe1 && k.press; }));

    std::sort(latency_ms.begin(), latency_ms.end());
    std::printf("figure: gnome_mutter_press_to_window_ms median=%.2f min=%.2f max=%.2f n=%zu\n",
                latency_ms[latency_ms.size() / 2], latency_ms.front(), latency_ms.back(), latency_ms.size());
}

TEST_F(GnomeKeyboard, ReleaseAllLetsGoOfHeldKeys) {
    kb->press_key("c");
    kb->press_key("right ctrl");
    kb->press_key("d");
    ASSERT_TRUE(wait_keys(*recorder, 2, 2s)) << dump(recorder->events());
    std::this_thread::sleep_for(100ms);
    kb->release_all();
    ASSERT_TRUE(wait_keys(*recorder, 4, 2s)) << dump(recorder->events());
    std::this_thread::sleep_for(200ms);

    // Every key that went down came up, the modifier too.
    std::vector<std::uint32_t> held;
    for (const auto& k : recorder->events()) {
        if (k.press)
            held.push_back(k.keysym);
        else
            held.erase(std::remove(held.begin(), held.end(), k.keysym), held.end());
    }
    EXPECT_TRUE(held.empty()) << dump(recorder->events());
    const auto keys = recorder->events();
    EXPECT_TRUE(std::any_of(keys.begin(), keys.end(), [](auto& k) { return k.keysym == 0xffe4 && !k.press; }))
        << dump(keys);
}

TEST_F(GnomeKeyboard, MutterOrItsBusGoneIsAWayInLost) {
    struct Case {
        const char* what;
        const char* name;  // whose process is killed
        const char* reason;
    };
    const Case cases[] = {
        {"mutter killed", "org.gnome.Mutter.RemoteDesktop",
         "GNOME's remote desktop (org.gnome.Mutter.RemoteDesktop) left the session bus"},
        {"the session bus killed", "org.freedesktop.DBus", "the connection to the session bus was lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!kb) {
            // A fresh mutter for each case.
            recorder.reset();
            mutter.reset();
            SetUp();
            if (HasFatalFailure()) return;
        }
        kb->press_key("x");
        kb->release_key("x");
        ASSERT_TRUE(wait_keys(*recorder, 2, 2s)) << dump(recorder->events());
        EXPECT_EQ(kb->reaches(), morvane::Reach::all);

        const pid_t pid = owner_pid(mutter->bus_address(), c.name);
        ASSERT_GT(pid, 0) << "no process owns " << c.name;
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(eventually_ended(pid)) << c.name << " did not end";
        // Seen without a key being sent, and every call says so from then on.
        const auto gone = Clock::now();
        EXPECT_TRUE([&] {
            while (kb->reaches() != morvane::Reach::none && Clock::now() - gone < 5s)
                std::this_thread::sleep_for(5ms);
            return kb->reaches() == morvane::Reach::none;
        }());
        morvane::testing::expect_lost(*kb, c.reason);
        kb->release_all();
        kb.reset();
    }
}

TEST_F(GnomeKeyboard, KeyTheLayoutLacksFailsClearlyAndSendsNothing) {
    // Mutter's layout here is the US one: no é, no €. Mutter would drop
    // their keysyms without a word; the keyboard says so instead.
    const size_t before = recorder->events().size();
    for (const char* name : {"é", "€"}) {
        SCOPED_TRACE(name);
        try {
            kb->press_key(name);
            ADD_FAILURE() << "accepted";
        } catch (const morvane::KeyboardError& e) {
            EXPECT_EQ(std::string(e.what()), "Key '" + std::string(name) + "' is not on the current keyboard layout");
        }
        // The check before a run says the same, and sends nothing either.
        try {
            kb->check_key(name);
            ADD_FAILURE() << "the check passed it";
        } catch (const morvane::KeyboardError& e) {
            EXPECT_EQ(std::string(e.what()), "Key '" + std::string(name) + "' is not on the current keyboard layout");
        }
    }
    EXPECT_NO_THROW(kb->check_key("q"));
    EXPECT_NO_THROW(kb->check_key("ctrl"));
    // A key of the layout still goes through, and it is the next event.
    kb->press_key("q");
    kb->release_key("q");
    ASSERT_TRUE(wait_keys(*recorder, 2, 2s)) << dump(recorder->events());
    const auto keys = recorder->events();
    ASSERT_GT(keys.size(), before);
    EXPECT_EQ(keys[before].keysym, 0x71u) << dump(keys);
}

}  // namespace
