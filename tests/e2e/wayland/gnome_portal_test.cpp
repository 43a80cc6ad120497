// GNOME's portals for real, on a headless GNOME Shell of the test's own
// (gnome_shell.hpp): the stop key as a global shortcut through
// xdg-desktop-portal and xdg-desktop-portal-gnome, with gnome-control-center
// asking the user (the test answers its dialog with the keyboard), and a
// remote-desktop session that the user ends from the top bar. What the user
// types and clicks goes through a Mutter remote-desktop session of the
// test's own. Skipped where the GNOME packages are not installed.

#include "engine/wayland/gnome_remote_desktop.hpp"
#include "engine/wayland/portal_shortcuts.hpp"
#include "gnome_shell.hpp"
#include "support/fake_keyboard.hpp"
#include "support/way_in_lost.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <future>
#include <thread>

using morvane::KeyboardBackend;
using morvane::KeyboardError;
using morvane::Reach;
using morvane::testing::FakeKeyboard;
using morvane::wayland::open_gnome_remote_desktop;
using morvane::wayland::PortalStopKeyOptions;
using morvane::wayland::RemoteDesktopOptions;
using morvane::wayland::with_portal_stop_key;
using namespace morvane::e2e::wayland;
using namespace std::chrono_literals;

namespace {

template <typename F>
bool eventually(F f, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (!f() && Clock::now() < end) std::this_thread::sleep_for(10ms);
    return f();
}

int major_version(const std::string& v) { return std::atoi(v.c_str()); }

class GnomeDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = GnomeShell::missing();
        if (!missing.empty()) GTEST_SKIP() << "GNOME Shell with its portals is " << missing;
        ASSERT_NO_THROW(shell = GnomeShell::start(morvane::wayland::kDesktopAppId));
        for (const auto& [name, value] : shell->client_env()) ::setenv(name.c_str(), value.c_str(), 1);
        version = shell->version();
        std::printf("figure: gnome_shell_version %s\n", version.c_str());
        open_hands();
        // The shell has started into its Overview (start() waits for the
        // end of that animation: an Escape during it would leave the shell
        // deaf to every shortcut); programs' shortcuts work outside it only.
        eventually([&] { return shell->overview_active(); }, 10s);
        ASSERT_TRUE(leave_overview()) << shell->log();
    }

    // Escape closes the Overview (and would cancel a dialog: it is pressed
    // only while the Overview shows). The shell opens it again after the
    // last remote-desktop session ends.
    bool leave_overview() {
        for (int i = 0; i < 40 && shell->overview_active(); ++i) {
            tap("esc");
            std::this_thread::sleep_for(300ms);
        }
        return !shell->overview_active();
    }

    void TearDown() override {
        if (HasFailure() && shell) std::printf("%s\n", shell->log().c_str());
    }

    // The user's keyboard: a Mutter remote-desktop session of the test's own.
    void open_hands() {
        RemoteDesktopOptions options;
        options.route = RemoteDesktopOptions::Route::mutter;
        hands = open_gnome_remote_desktop(nullptr, options);
        ASSERT_NE(hands, nullptr) << shell->log();
    }

    void tap(const char* key) {
        hands->press_key(key);
        std::this_thread::sleep_for(30ms);
        hands->release_key(key);
    }

    void chord(const char* modifier, const char* key) {
        hands->press_key(modifier);
        tap(key);
        hands->release_key(modifier);
    }

    // Answers the dialog that asks for the shortcut (Alt+A, its Add button)
    // until the desktop has kept the shortcut in its settings.
    bool allow_in_dialog(const std::string& shortcut_id) {
        if (!leave_overview()) return false;
        const std::string group = std::string("[org/gnome/settings-daemon/global-shortcuts/") +
                                  morvane::wayland::kDesktopAppId + "]";
        const auto kept = [&] {
            const std::string s = shell->settings();
            const auto at = s.find(group);
            return at != std::string::npos && s.find("'" + shortcut_id + "'", at) != std::string::npos;
        };
        const auto end = Clock::now() + 30s;
        while (!kept() && Clock::now() < end) {
            chord("alt", "a");
            std::this_thread::sleep_for(700ms);
        }
        return kept();
    }

    // Holds `key` down until `kb` says the stop key `name` is down, lets it
    // go, and waits for up; the time from key-down to "down" in `ms`. The
    // shell grabs the key a moment after the answer to the dialog (later on
    // a loaded machine): a press before that is a plain key, so the press
    // is tried again until the binding takes.
    bool follows(KeyboardBackend& kb, const char* key, const char* name, double* ms = nullptr) {
        const auto end = Clock::now() + 20s;
        while (Clock::now() < end) {
            if (!leave_overview()) return false;
            const auto start = Clock::now();
            hands->press_key(key);
            const bool down = eventually([&] { return kb.is_key_down(name); }, 1s);
            if (ms) *ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            hands->release_key(key);
            if (down) return eventually([&] { return !kb.is_key_down(name); }, 5s);
            std::this_thread::sleep_for(300ms);
        }
        return false;
    }

    std::unique_ptr<GnomeShell> shell;
    std::string version;
    std::shared_ptr<KeyboardBackend> hands;
};

TEST_F(GnomeDesktop, StopKeyIsAGlobalShortcutOnceTheUserAllowsIt) {
    PortalStopKeyOptions options;
    options.timeout = 60s;
    auto inner = std::make_shared<FakeKeyboard>();  // says "up" throughout
    auto kb = with_portal_stop_key(inner, options);
    if (major_version(version) < 48) {
        // GNOME 43's portal has no GlobalShortcuts: the keyboard stays as it
        // is. The portal itself is up and answers.
        ASSERT_TRUE(shell->has_owner("org.freedesktop.portal.Desktop")) << shell->log();
        EXPECT_EQ(kb, inner) << "GNOME " << version << " offered GlobalShortcuts";
        return;
    }
    ASSERT_NE(kb, inner) << "GNOME " << version << " offered no GlobalShortcuts portal\n" << shell->log();
    EXPECT_EQ(kb->notice(), "") << "the portal took the desktop entry";

    // The first check asks for the shortcut: gnome-control-center asks the
    // user, who allows it.
    EXPECT_FALSE(kb->is_key_down("f12"));
    ASSERT_TRUE(allow_in_dialog("stop-F12")) << shell->settings() << shell->log();
    double ms = 0;
    ASSERT_TRUE(follows(*kb, "f12", "f12", &ms)) << "F12 never showed as the stop key";
    std::printf("figure: gnome_shortcut_key_down_to_activated_ms %.1f\n", ms);
    ASSERT_TRUE(follows(*kb, "f12", "f12")) << "a second press";
    kb.reset();

    // Allowed once, the shortcut is bound at once the next time: nobody
    // answers anything now.
    kb = with_portal_stop_key(inner, options);
    ASSERT_NE(kb, inner);
    EXPECT_FALSE(kb->is_key_down("f12"));
    EXPECT_TRUE(follows(*kb, "f12", "f12")) << "the allowed shortcut was not restored";

    // Another stop key is another shortcut, which the user is asked about:
    // meanwhile F12 is not it, nor is F11 yet.
    EXPECT_FALSE(kb->is_key_down("f11"));
    for (const char* key : {"f12", "f11"}) {
        SCOPED_TRACE(key);
        hands->press_key(key);
        const auto end = Clock::now() + 700ms;
        bool seen = false;
        while (Clock::now() < end && !seen) {
            seen = kb->is_key_down("f11");
            std::this_thread::sleep_for(20ms);
        }
        hands->release_key(key);
        EXPECT_FALSE(seen) << "the stop key F11 counted as down before the user allowed it";
    }
    ASSERT_TRUE(allow_in_dialog("stop-F11")) << shell->settings();
    EXPECT_TRUE(follows(*kb, "f11", "f11"));
}

TEST_F(GnomeDesktop, EndingTheSessionFromTheTopBarIsAWayInLost) {
    struct Case {
        const char* what;
        RemoteDesktopOptions::Route route;
        const char* reason;
    };
    const Case cases[] = {
        {"Mutter's interface", RemoteDesktopOptions::Route::mutter,
         "GNOME ended the remote-desktop session (stopped from the remote-control indicator in the top bar, or "
         "closed by GNOME)"},
        {"the RemoteDesktop portal", RemoteDesktopOptions::Route::portal,
         "the desktop ended the remote-desktop portal's session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!hands) open_hands();
        RemoteDesktopOptions options;
        options.route = c.route;
        options.token_file = std::filesystem::temp_directory_path() / ("morvane-gnome-token-" + std::to_string(::getpid()));
        options.portal_timeout = 60s;
        std::shared_ptr<KeyboardBackend> kb;
        // The test's keys answer the portal's dialog as a user would. On a
        // loaded machine its switch may miss the Space, and the portal then
        // grants no keyboard, which Morvane refuses, as it should: the
        // dialog is asked for again then, up to three times in all.
        for (int attempt = 0; attempt < 3 && !kb; ++attempt) {
            std::filesystem::remove(options.token_file);
            auto opening = std::async(std::launch::async, [&] { return open_gnome_remote_desktop(nullptr, options); });
            if (c.route == RemoteDesktopOptions::Route::portal) {
                // GNOME's dialog wants "Allow Remote Interaction" switched
                // on (Tab, Space) before its Share button (Alt+S) takes.
                ASSERT_TRUE(eventually([&] { return shell->dialog_shown(); }, 30s)) << "no dialog\n" << shell->log();
                std::this_thread::sleep_for(500ms);
                ASSERT_TRUE(leave_overview());
                tap("tab");
                tap("space");
                std::this_thread::sleep_for(300ms);
                chord("alt", "s");
                ASSERT_EQ(opening.wait_for(20s), std::future_status::ready) << "the dialog was not answered";
            }
            try {
                kb = opening.get();
            } catch (const KeyboardError& e) {
                const bool no_keyboard = std::string(e.what()).find("keyboard control was not allowed") != std::string::npos;
                ASSERT_TRUE(no_keyboard && c.route == RemoteDesktopOptions::Route::portal && attempt < 2)
                    << e.what() << "\n" << shell->log();
                std::printf("the dialog was answered without its switch: asked again\n");
            }
        }
        ASSERT_NE(kb, nullptr);
        EXPECT_EQ(kb->way_in(), c.route == RemoteDesktopOptions::Route::mutter ? "gnome-remote-desktop"
                                                                                 : "remote-desktop-portal");
        kb->press_key("shift");
        kb->release_key("shift");
        EXPECT_EQ(kb->reaches(), Reach::all);

        // A click the shell did not take (on a loaded machine) leaves the
        // indicator in place, and is made again.
        bool ended = false;
        for (int attempt = 0; attempt < 3 && !ended; ++attempt) {
            std::string why;
            ASSERT_TRUE(shell->click_sharing_indicator(&why)) << why;
            ended = eventually([&] { return kb->reaches() == Reach::none; }, 5s);
        }
        hands.reset();  // its session ended with the click too
        ASSERT_TRUE(ended) << "the session's end was not seen";
        morvane::testing::expect_lost(*kb, c.reason);
        kb->release_all();
        std::filesystem::remove(options.token_file);
    }
}

}  // namespace
