// The GNOME keyboard's portal client against a fake portal on a bus of the
// test's own: the requests it makes, the restore token it keeps, the key
// events it sends and the errors it gives.

#include "engine/wayland/gnome_remote_desktop.hpp"
#include "engine/wayland/portal_shortcuts.hpp"
#include "fake_portal.hpp"
#include "session_bus.hpp"
#include "support/fake_keyboard.hpp"
#include "support/way_in_lost.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using morvane::KeyboardBackend;
using morvane::KeyboardError;
using morvane::Reach;
using morvane::testing::FakePortal;
using morvane::testing::PortalKey;
using morvane::testing::SessionBus;
using morvane::testing::expect_lost;
using morvane::wayland::open_gnome_remote_desktop;
using morvane::wayland::with_portal_stop_key;
using morvane::wayland::RemoteDesktopOptions;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kShiftL = 0xffe1;

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string dump(const std::vector<PortalKey>& keys) {
    std::string out;
    for (const auto& k : keys) out += (k.down ? " down " : " up ") + std::to_string(k.keysym);
    return out;
}

class PortalKeyboard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.ok()) << bus.error();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        dir = fs::temp_directory_path() / ("morvane-portal-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        // The token's folder does not exist yet: the keyboard makes it.
        options.route = RemoteDesktopOptions::Route::portal;
        options.token_file = (dir / "state" / "portal-restore-token").string();
        options.portal_timeout = 5s;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::shared_ptr<KeyboardBackend> open(std::shared_ptr<KeyboardBackend> key_state = nullptr) {
        return open_gnome_remote_desktop(std::move(key_state), options);
    }

    SessionBus bus;
    fs::path dir;
    RemoteDesktopOptions options;
};

TEST_F(PortalKeyboard, AsksForTheKeyboardOnlyAndSendsKeysInOrder) {
    FakePortal portal(bus.address());
    ASSERT_TRUE(portal.ok()) << portal.error();
    auto kb = open();
    ASSERT_NE(kb, nullptr);
    kb->press_key("a");
    kb->release_key("A");  // names ignore case
    kb->press_key("enter");
    kb->release_key("return");  // an alias
    kb->press_key("é");
    kb->release_key("é");
    kb->press_key("€");
    kb->release_key("€");

    const auto rec = portal.record();
    EXPECT_EQ(rec.sessions, 1);
    ASSERT_EQ(rec.device_types.size(), 1u);
    EXPECT_EQ(rec.device_types[0], 1u) << "keyboard only";
    EXPECT_EQ(rec.persist_modes[0], 2u) << "kept until revoked";
    EXPECT_EQ(rec.restore_tokens[0], "") << "nothing stored yet";
    EXPECT_EQ(rec.dialogs, 1);
    EXPECT_TRUE(rec.wrong_session.empty());
    // The warm-up shift first: the compositor loses a session's first key.
    const std::vector<PortalKey> want = {
        {kShiftL, true},      {kShiftL, false},     {0x61, true},  {0x61, false},
        {0xff0d, true},       {0xff0d, false},      {0xe9, true},  {0xe9, false},
        {0x010020ac, true},   {0x010020ac, false},
    };
    EXPECT_EQ(rec.keys, want) << dump(rec.keys);

    // The token is kept where only the user can read it.
    EXPECT_EQ(slurp(options.token_file), "token-1\n");
    struct stat st {};
    ASSERT_EQ(::stat(options.token_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PortalKeyboard, SecondStartPassesTheStoredTokenAndIsNotAskedAgain) {
    FakePortal portal(bus.address());
    ASSERT_TRUE(portal.ok()) << portal.error();
    open().reset();
    EXPECT_EQ(portal.record().closes, 1) << "the session is closed with the keyboard";
    auto again = open();
    ASSERT_NE(again, nullptr);
    const auto rec = portal.record();
    ASSERT_EQ(rec.restore_tokens.size(), 2u);
    EXPECT_EQ(rec.restore_tokens[0], "");
    EXPECT_EQ(rec.restore_tokens[1], "token-1");
    EXPECT_EQ(rec.dialogs, 1) << "the second start restored the permission";
    // Tokens are single-use: the new one replaces the old.
    EXPECT_EQ(slurp(options.token_file), "token-2\n");
}

TEST_F(PortalKeyboard, DamagedTokenFileIsIgnoredAndReplaced) {
    FakePortal portal(bus.address());
    ASSERT_TRUE(portal.ok()) << portal.error();
    fs::create_directories(fs::path(options.token_file).parent_path());
    std::ofstream(options.token_file) << "to\x01ken with spaces\n";
    ASSERT_NE(open(), nullptr);
    const auto rec = portal.record();
    ASSERT_EQ(rec.restore_tokens.size(), 1u);
    EXPECT_EQ(rec.restore_tokens[0], "");
    EXPECT_EQ(slurp(options.token_file), "token-1\n");
}

TEST_F(PortalKeyboard, ReleaseAllReleasesEveryHeldKeyOnce) {
    FakePortal portal(bus.address());
    ASSERT_TRUE(portal.ok()) << portal.error();
    auto kb = open();
    ASSERT_NE(kb, nullptr);
    kb->press_key("a");
    kb->press_key("left shift");
    kb->press_key("b");
    kb->release_key("b");
    kb->release_all();
    kb->release_all();  // nothing left to release
    kb->release_key("a");  // let go of already: no second key-up
    kb.reset();

    auto keys = portal.record().keys;
    ASSERT_GE(keys.size(), 2u);
    keys.erase(keys.begin(), keys.begin() + 2);  // the warm-up
    ASSERT_EQ(keys.size(), 6u) << dump(keys);
    EXPECT_EQ(keys[3], (PortalKey{0x62, false}));
    // The two held keys come up, in either order, and nothing else follows.
    std::vector<PortalKey> tail(keys.begin() + 4, keys.end());
    std::sort(tail.begin(), tail.end(), [](auto& x, auto& y) { return x.keysym < y.keysym; });
    EXPECT_EQ(tail, (std::vector<PortalKey>{{0x61, false}, {kShiftL, false}})) << dump(keys);
}

TEST_F(PortalKeyboard, KeysAndReleaseAllFromTwoThreads) {
    FakePortal portal(bus.address());
    ASSERT_TRUE(portal.ok()) << portal.error();
    auto kb = open();
    ASSERT_NE(kb, nullptr);
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i) {
            kb->press_key("x");
            kb->release_key("x");
        }
        kb->press_key("y");
    });
    for (int i = 0; i < 20; ++i) kb->release_all();
    worker.join();
    kb->release_all();

    // Every press has one release after it, whatever interleaving happened:
    // a key that release_all let go of gets no second key-up.
    int down = 0;
    for (const auto& k : portal.record().keys) {
        if (k.keysym == kShiftL) continue;
        down += k.down ? 1 : -1;
        ASSERT_GE(down, 0);
        ASSERT_LE(down, 1);
    }
    EXPECT_EQ(down, 0);
}

TEST_F(PortalKeyboard, RefusalsGiveClearErrorsAndKeepNoToken) {
    struct Case {
        const char* what;
        FakePortal::Behaviour behaviour;
        const char* message_part;
    };
    const Case cases[] = {
        {"cancelled in the dialog", {.start_response = 1}, "not allowed"},
        {"failed", {.start_response = 2}, "failed to start the keyboard session (response 2)"},
        {"granted without the keyboard", {.devices = 2}, "without the keyboard"},
        {"never answered", {.answer_start = false}, "did not answer within"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakePortal portal(bus.address(), c.behaviour);
        ASSERT_TRUE(portal.ok()) << portal.error();
        fs::remove_all(dir);
        options.portal_timeout = 500ms;
        try {
            auto kb = open();
            ADD_FAILURE() << "opened";
        } catch (const KeyboardError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
        if (c.behaviour.devices & 1) {
            EXPECT_FALSE(fs::exists(options.token_file));
        }
        EXPECT_TRUE(portal.record().keys.empty());
    }
}

TEST_F(PortalKeyboard, AbsentWhenTheBusOffersNoKeyboard) {
    {
        // No portal at all on this bus.
        EXPECT_EQ(open(), nullptr);
        options.route = RemoteDesktopOptions::Route::automatic;
        EXPECT_EQ(open(), nullptr);
        options.route = RemoteDesktopOptions::Route::mutter;
        EXPECT_EQ(open(), nullptr);
    }
    {
        // A portal without keyboard devices.
        FakePortal portal(bus.address(), {.available = 2});
        ASSERT_TRUE(portal.ok()) << portal.error();
        options.route = RemoteDesktopOptions::Route::automatic;
        EXPECT_EQ(open(), nullptr);
        EXPECT_EQ(portal.record().sessions, 0);
    }
    // No session bus at all.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    EXPECT_EQ(open(), nullptr);
}

TEST_F(PortalKeyboard, AutomaticRouteTakesThePortalWithoutMutter) {
    FakePortal portal(bus.address());
    ASSERT_TRUE(portal.ok()) << portal.error();
    options.route = RemoteDesktopOptions::Route::automatic;
    auto kb = open();
    ASSERT_NE(kb, nullptr);
    kb->press_key("q");
    EXPECT_EQ(portal.record().sessions, 1);
    EXPECT_EQ(portal.record().keys.back(), (PortalKey{0x71, true}));
}

TEST_F(PortalKeyboard, MutterThatRefusesGivesWayToThePortal) {
    FakePortal::Behaviour b;
    b.refusing_mutter = true;
    FakePortal portal(bus.address(), b);
    ASSERT_TRUE(portal.ok()) << portal.error();
    options.route = RemoteDesktopOptions::Route::automatic;
    auto kb = open();
    ASSERT_NE(kb, nullptr);
    EXPECT_EQ(portal.record().mutter_refusals, 1);
    EXPECT_EQ(portal.record().sessions, 1);
    kb->press_key("w");
    EXPECT_EQ(portal.record().keys.back(), (PortalKey{0x77, true}));

    // Told to use Mutter alone, its refusal is the error.
    options.route = RemoteDesktopOptions::Route::mutter;
    try {
        open();
        ADD_FAILURE() << "opened";
    } catch (const KeyboardError& e) {
        EXPECT_NE(std::string(e.what()).find("refused a keyboard session: remote desktop is not for this client"),
                  std::string::npos)
            << e.what();
    }
}

TEST_F(PortalKeyboard, KeyNamesAndKeyState) {
    FakePortal portal(bus.address());
    ASSERT_TRUE(portal.ok()) << portal.error();
    auto state = std::make_shared<morvane::testing::FakeKeyboard>();
    auto kb = open(state);
    ASSERT_NE(kb, nullptr);
    const size_t before = portal.record().keys.size();
    for (const char* bad : {"nosuchkey", "", "ab", "\t"}) {
        SCOPED_TRACE(bad);
        try {
            kb->press_key(bad);
            ADD_FAILURE() << "accepted";
        } catch (const KeyboardError& e) {
            EXPECT_EQ(std::string(e.what()), "Unknown key name: '" + std::string(bad) + "'");
        }
        EXPECT_THROW(kb->is_key_down(bad), KeyboardError);
    }
    EXPECT_EQ(portal.record().keys.size(), before) << "nothing sent for a bad name";

    // The global key state comes from the other backend.
    EXPECT_FALSE(kb->is_key_down("f12"));
    state->set_down("f12", true);
    EXPECT_TRUE(kb->is_key_down("f12"));

    // Without one, the keys this keyboard holds are the ones known down.
    auto alone = open();
    ASSERT_NE(alone, nullptr);
    EXPECT_FALSE(alone->is_key_down("f12"));
    alone->press_key("f12");
    EXPECT_TRUE(alone->is_key_down("F12"));
    alone->release_key("f12");
    EXPECT_FALSE(alone->is_key_down("f12"));
}

TEST(RestoreTokenPath, FollowsTheStateFolder) {
    struct Case {
        const char* state;  // XDG_STATE_HOME, nullptr: unset
        const char* home;   // HOME, nullptr: unset
        const char* want;
    };
    const Case cases[] = {
        {"/s", "/h", "/s/morvane/portal-restore-token"},
        {nullptr, "/h", "/h/.local/state/morvane/portal-restore-token"},
        {"", "/h", "/h/.local/state/morvane/portal-restore-token"},
        {"relative", "/h", "/h/.local/state/morvane/portal-restore-token"},  // must be absolute
        {nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.state ? c.state : "(unset)") + " " + (c.home ? c.home : "(unset)"));
        if (c.state) ::setenv("XDG_STATE_HOME", c.state, 1); else ::unsetenv("XDG_STATE_HOME");
        if (c.home) ::setenv("HOME", c.home, 1); else ::unsetenv("HOME");
        EXPECT_EQ(morvane::wayland::restore_token_path(), c.want);
    }
}

template <typename F>
bool eventually(F f, std::chrono::milliseconds timeout = 3s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!f() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return f();
}


TEST_F(PortalKeyboard, StopKeyFollowsTheGlobalShortcut) {
    FakePortal::Behaviour b;
    b.shortcuts = true;
    FakePortal portal(bus.address(), b);
    ASSERT_TRUE(portal.ok()) << portal.error();
    // The inner keyboard says "up" throughout unless told: only the shortcut
    // can say down.
    auto inner = std::make_shared<morvane::testing::FakeKeyboard>();
    auto kb = with_portal_stop_key(inner, 5s);
    ASSERT_NE(kb, inner) << "the shortcut portal was not seen";
    EXPECT_TRUE(kb->key_state_global());

    // The first check asks the desktop for the shortcut and answers from
    // the inner keyboard meanwhile.
    EXPECT_FALSE(kb->is_key_down("f12"));
    ASSERT_TRUE(eventually([&] { return portal.record().triggers.size() == 1; }));
    auto rec = portal.record();
    EXPECT_EQ(rec.shortcut_sessions, 1);
    // Each key a shortcut of its own: a desktop keeps the trigger allowed
    // for an id, and would answer a new key with the old one.
    EXPECT_EQ(rec.shortcut_ids, std::vector<std::string>{"stop-F12"});
    EXPECT_EQ(rec.triggers, std::vector<std::string>{"F12"});
    EXPECT_EQ(rec.descriptions, std::vector<std::string>{"Stop Morvane's run (stop key F12)"});
    // The connection told the portal whose it is before anything else.
    EXPECT_EQ(rec.registered, std::vector<std::string>{morvane::wayland::kDesktopAppId});
    EXPECT_EQ(rec.calls_before_register, std::vector<int>{0});
    EXPECT_EQ(kb->notice(), "") << "registered: nothing to warn about";

    portal.shortcut(true);
    EXPECT_TRUE(eventually([&] { return kb->is_key_down("f12"); }));
    portal.shortcut(false);
    EXPECT_TRUE(eventually([&] { return !kb->is_key_down("F12"); }));
    EXPECT_EQ(portal.record().shortcut_sessions, 1) << "one binding for the same key";

    // Another stop key: a new binding in place of the old one; until it is
    // bound the inner keyboard answers.
    inner->set_down("space", true);
    EXPECT_TRUE(kb->is_key_down("space"));
    ASSERT_TRUE(eventually([&] { return portal.record().triggers.size() == 2; }));
    rec = portal.record();
    EXPECT_EQ(rec.triggers.back(), "space");
    EXPECT_EQ(rec.shortcut_ids.back(), "stop-space");
    EXPECT_EQ(rec.shortcut_sessions, 2);
    EXPECT_EQ(rec.shortcut_closes, 1);
    EXPECT_TRUE(eventually([&] { return !kb->is_key_down("space"); })) << "the bound shortcut is up";
    portal.shortcut(true);
    EXPECT_TRUE(eventually([&] { return kb->is_key_down("space"); }));

    // Keys go to the inner keyboard, and a name it rejects stays rejected.
    kb->press_key("a");
    kb->release_all();
    const auto events = inner->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].key, "a");
    EXPECT_FALSE(events[1].down);
    inner->reject("nosuchkey");
    EXPECT_THROW(kb->is_key_down("nosuchkey"), KeyboardError);
    // The keys of a run are the inner keyboard's to check.
    EXPECT_THROW(kb->check_key("nosuchkey"), KeyboardError);
    EXPECT_NO_THROW(kb->check_key("a"));

    // A combination is one shortcut, its modifiers in the portal's notation.
    const std::vector<std::string> chord = {"ctrl", "Shift", "f12"};
    EXPECT_FALSE(kb->is_chord_down(chord));
    ASSERT_TRUE(eventually([&] { return portal.record().triggers.size() == 3; }));
    rec = portal.record();
    EXPECT_EQ(rec.triggers.back(), "CTRL+SHIFT+F12");
    EXPECT_EQ(rec.shortcut_ids.back(), "stop-CTRL+SHIFT+F12");
    EXPECT_EQ(rec.descriptions.back(), "Stop Morvane's run (stop key CTRL+SHIFT+F12)");
    // The desktop's word alone: the inner keyboard's keys count no more.
    for (const char* k : {"ctrl", "Shift", "f12"}) inner->set_down(k, true);
    EXPECT_TRUE(eventually([&] { return !kb->is_chord_down(chord); }));
    portal.shortcut(true);
    EXPECT_TRUE(eventually([&] { return kb->is_chord_down(chord); }));
    portal.shortcut(false);
    EXPECT_TRUE(eventually([&] { return !kb->is_chord_down(chord); }));
    // The portal knows no sides, and aliases are the keys they stand for.
    EXPECT_FALSE(kb->is_chord_down({"left ctrl", "altgr", "super", "f5"}));
    ASSERT_TRUE(eventually([&] { return portal.record().triggers.size() == 4; }));
    EXPECT_EQ(portal.record().triggers.back(), "CTRL+ALT+LOGO+F5");
    // A combination whose last key is a modifier has no trigger: the inner
    // keyboard answers, key by key.
    inner->set_down("ctrl", true);
    inner->set_down("shift", true);
    EXPECT_TRUE(kb->is_chord_down({"ctrl", "shift"}));
    inner->set_down("shift", false);
    EXPECT_FALSE(kb->is_chord_down({"ctrl", "shift"}));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(portal.record().triggers.size(), 4u);
}

// The keys the engine follows are shortcuts too: the start key one of its
// own beside the stop key's, bound together, kept through a run that
// follows only its stop key; each one's activation is a key-down. A start
// key that is the stop key is the one shortcut.
TEST_F(PortalKeyboard, FollowedKeysAreShortcutsWhoseActivationsAreKeyDowns) {
    using morvane::GlobalKey;
    FakePortal::Behaviour b;
    b.shortcuts = true;
    FakePortal portal(bus.address(), b);
    ASSERT_TRUE(portal.ok()) << portal.error();
    auto inner = std::make_shared<morvane::testing::FakeKeyboard>();
    inner->refuse_take("f11", "no XWayland here", false);
    auto kb = with_portal_stop_key(inner, 5s);
    ASSERT_NE(kb, inner);
    std::mutex m;
    std::vector<std::string> downs;
    const auto on_down = [&](const std::string& k) {
        std::lock_guard lock(m);
        downs.push_back(k);
    };
    const auto down_count = [&] {
        std::lock_guard lock(m);
        return downs.size();
    };

    const auto answer = kb->follow_keys({{"f11", true, GlobalKey::Role::start}}, on_down);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_TRUE(answer[0].events && answer[0].taken) << "the desktop takes it";
    EXPECT_EQ(answer[0].note, "");
    ASSERT_TRUE(eventually([&] { return portal.record().shortcut_ids.size() == 1; }));
    auto rec = portal.record();
    EXPECT_EQ(rec.shortcut_ids, std::vector<std::string>{"start-F11"});
    EXPECT_EQ(rec.descriptions, std::vector<std::string>{"Start Morvane's run (start key F11)"});
    portal.shortcut("start-F11", true);
    ASSERT_TRUE(eventually([&] { return down_count() == 1; }));
    portal.shortcut("start-F11", false);

    // A run follows its stop key: both in one binding.
    (void)kb->follow_keys({{"f12", true, GlobalKey::Role::stop}}, on_down);
    ASSERT_TRUE(eventually([&] { return portal.record().shortcut_ids.size() == 3; }));
    rec = portal.record();
    EXPECT_EQ(std::vector<std::string>(rec.shortcut_ids.begin() + 1, rec.shortcut_ids.end()),
              (std::vector<std::string>{"stop-F12", "start-F11"}));
    portal.shortcut("stop-F12", true);
    ASSERT_TRUE(eventually([&] { return down_count() == 2; }));
    EXPECT_TRUE(eventually([&] { return kb->is_key_down("f12"); }));
    portal.shortcut("stop-F12", false);
    portal.shortcut("start-F11", true);  // not followed in the run
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(down_count(), 2u);

    // Stopped again: the binding stays as it is.
    (void)kb->follow_keys({{"f11", true, GlobalKey::Role::start}}, on_down);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(portal.record().shortcut_sessions, 2);
    portal.shortcut("start-F11", true);
    ASSERT_TRUE(eventually([&] { return down_count() == 3; }));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(downs, (std::vector<std::string>{"f11", "f12", "f11"}));
    }

    // The same key starts and stops: one shortcut for both.
    (void)kb->follow_keys({{"f12", true, GlobalKey::Role::start}}, on_down);
    ASSERT_TRUE(eventually([&] { return portal.record().shortcut_sessions == 3; }));
    ASSERT_TRUE(eventually([&] { return portal.record().shortcut_ids.size() == 4; }));
    EXPECT_EQ(portal.record().shortcut_ids.back(), "stop-F12");
    portal.shortcut("stop-F12", true);
    ASSERT_TRUE(eventually([&] { return down_count() == 4; }));
}

TEST_F(PortalKeyboard, BindAnswersThatBindAndThatRefuse) {
    struct Case {
        const char* what;
        std::uint32_t response;
        bool lists, lists_trigger;
        bool bound;
    };
    const Case cases[] = {
        {"allowed, the shortcut listed", 0, true, true, true},
        {"allowed, no list in the results", 0, false, false, true},
        // xdg-desktop-portal-gnome 48.0 leaves the code of an allowed
        // binding unset; the shortcut listed with its trigger says it is bound.
        {"allowed, with GNOME 48.0's code 2", 2, true, true, true},
        {"refused: code 2, nothing listed", 2, false, false, false},
        {"refused: code 2, listed without a trigger", 2, true, false, false},
        {"cancelled in the dialog", 1, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakePortal::Behaviour b;
        b.shortcuts = true;
        b.bind_response = c.response;
        b.bind_lists = c.lists;
        b.bind_lists_trigger = c.lists_trigger;
        FakePortal portal(bus.address(), b);
        ASSERT_TRUE(portal.ok()) << portal.error();
        auto inner = std::make_shared<morvane::testing::FakeKeyboard>();
        auto kb = with_portal_stop_key(inner, 5s);
        ASSERT_NE(kb, inner);
        EXPECT_FALSE(kb->is_key_down("f12"));
        ASSERT_TRUE(eventually([&] { return portal.record().triggers.size() == 1; }));
        if (c.bound) {
            portal.shortcut(true);
            EXPECT_TRUE(eventually([&] { return kb->is_key_down("f12"); }));
            EXPECT_EQ(portal.record().shortcut_closes, 0);
        } else {
            // A refused shortcut's session is closed, and the inner
            // keyboard goes on answering, the desktop's signals aside.
            ASSERT_TRUE(eventually([&] { return portal.record().shortcut_closes == 1; }));
            portal.shortcut(true);
            inner->set_down("f12", true);
            EXPECT_TRUE(kb->is_key_down("f12"));
            inner->set_down("f12", false);
            const auto end = std::chrono::steady_clock::now() + 300ms;
            while (std::chrono::steady_clock::now() < end) {
                ASSERT_FALSE(kb->is_key_down("f12"));
                std::this_thread::sleep_for(10ms);
            }
        }
    }
}

TEST_F(PortalKeyboard, RegistersBeforeAnyOtherCallAndWarnsWhenRefused) {
    struct Case {
        const char* what;
        bool registry;
        const char* error;
        std::string app_id;
        std::vector<std::string> registered;
        const char* warning;  // part of the notice, "" for none
    };
    const std::string id = morvane::wayland::kDesktopAppId;
    const Case cases[] = {
        {"registered", true, nullptr, id, {id}, ""},
        {"desktop entry missing", true, "App info not found for 'org.morvane.Morvane'", id, {id},
         "did not accept Morvane's desktop entry (org.morvane.Morvane.desktop: Could not register app ID: App info "
         "not found for 'org.morvane.Morvane'), so it may refuse the stop key"},
        {"a portal from before the registry", false, nullptr, id, {}, ""},
        {"no id to register", true, nullptr, "", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakePortal::Behaviour b;
        b.shortcuts = true;
        b.registry = c.registry;
        b.register_error = c.error;
        FakePortal portal(bus.address(), b);
        ASSERT_TRUE(portal.ok()) << portal.error();
        auto inner = std::make_shared<morvane::testing::FakeKeyboard>();
        morvane::wayland::PortalStopKeyOptions o;
        o.timeout = 5s;
        o.app_id = c.app_id;
        auto kb = with_portal_stop_key(inner, o);
        ASSERT_NE(kb, inner);
        const auto rec = portal.record();
        EXPECT_EQ(rec.registered, c.registered);
        if (!c.registered.empty()) {
            EXPECT_EQ(rec.calls_before_register, std::vector<int>{0});
        }
        if (*c.warning) {
            EXPECT_NE(kb->notice().find(c.warning), std::string::npos) << kb->notice();
        } else {
            EXPECT_EQ(kb->notice(), "");
        }
        // Registered or not, the shortcut is asked for.
        EXPECT_FALSE(kb->is_key_down("f12"));
        EXPECT_TRUE(eventually([&] { return portal.record().triggers.size() == 1; }));
    }
}

TEST_F(PortalKeyboard, AnEndedSessionOrAVanishedPortalIsAWayInLost) {
    struct Case {
        const char* what;
        void (FakePortal::*cause)();
        const char* reason;
    };
    const Case cases[] = {
        {"the desktop ended the session", &FakePortal::close_sessions,
         "the desktop ended the remote-desktop portal's session (stopped from its remote-control indicator, or "
         "closed by the desktop)"},
        {"the portal left the bus", &FakePortal::vanish,
         "the desktop's remote-desktop portal (org.freedesktop.portal.Desktop) left the session bus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakePortal portal(bus.address());
        ASSERT_TRUE(portal.ok()) << portal.error();
        auto state = std::make_shared<morvane::testing::FakeKeyboard>();
        auto kb = open(state);
        ASSERT_NE(kb, nullptr);
        kb->press_key("a");
        EXPECT_EQ(kb->reaches(), Reach::all);
        const size_t sent = portal.record().keys.size();

        (portal.*c.cause)();
        // Seen without a key being sent.
        ASSERT_TRUE(eventually([&] { return kb->reaches() == Reach::none; }));
        expect_lost(*kb, c.reason);
        kb->release_all();  // never throws, sends nothing
        EXPECT_EQ(portal.record().keys.size(), sent) << "nothing sent after the loss";
        EXPECT_EQ(kb->reaches(), Reach::none);
    }
}

TEST_F(PortalKeyboard, ALostBusIsAWayInLost) {
    FakePortal portal(bus.address());
    ASSERT_TRUE(portal.ok()) << portal.error();
    auto state = std::make_shared<morvane::testing::FakeKeyboard>();
    auto kb = open(state);
    ASSERT_NE(kb, nullptr);
    kb->press_key("a");
    bus.stop(SIGKILL);
    // The next key finds the connection gone, whether or not reaches()
    // looked first.
    expect_lost(*kb, "the connection to the session bus was lost");
    EXPECT_EQ(kb->reaches(), Reach::none);
}

TEST_F(PortalKeyboard, WithoutAShortcutPortalTheInnerKeyboardStaysAsItIs) {
    FakePortal portal(bus.address());  // no GlobalShortcuts
    ASSERT_TRUE(portal.ok()) << portal.error();
    auto inner = std::make_shared<morvane::testing::FakeKeyboard>();
    EXPECT_EQ(with_portal_stop_key(inner, 5s), inner);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    EXPECT_EQ(with_portal_stop_key(inner, 5s), inner);
    EXPECT_EQ(portal.record().shortcut_sessions, 0);
}

}  // namespace
