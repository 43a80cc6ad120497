// The keys the engine follows on Windows: registered as hotkeys on a thread
// of their own (WM_HOTKEY reaches on_down there), the key another program
// registered first polled instead, and the engine's start and stop keys
// through the whole backend.

#include "engine/engine_test_support.hpp"
#include "engine/morvane_engine.hpp"
#include "engine/win32/global_keys_win32.hpp"
#include "engine/win32/keyboard_win32.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvane::win32 {
namespace {

using namespace std::chrono_literals;

using morvane::testing::eventually;

// Hotkeys as a fake system holds them: the ids registered, with their keys;
// keys in `taken_elsewhere` are refused as another program's; `down` is the
// key state that polling reads.
struct FakeHotkeys {
    struct Registered {
        UINT modifiers, vk;
        DWORD thread;
    };
    std::mutex m;
    std::map<int, Registered> registered;
    std::vector<UINT> taken_elsewhere;
    std::map<UINT, bool> down;
    int unregistered = 0;

    HotkeyApi api() {
        return {[this](int id, unsigned modifiers, unsigned vk) {
                    std::lock_guard lock(m);
                    for (const UINT t : taken_elsewhere)
                        if (t == vk) {
                            SetLastError(ERROR_HOTKEY_ALREADY_REGISTERED);
                            return false;
                        }
                    registered[id] = {modifiers, vk, GetCurrentThreadId()};
                    return true;
                },
                [this](int id) {
                    std::lock_guard lock(m);
                    unregistered += static_cast<int>(registered.erase(id));
                },
                [this](unsigned vk) {
                    std::lock_guard lock(m);
                    return down[vk];
                }};
    }
    void set_down(UINT vk, bool d) {
        std::lock_guard lock(m);
        down[vk] = d;
    }
    // The id of the hotkey registered for `vk`, or 0.
    int id_of(UINT vk) {
        std::lock_guard lock(m);
        for (const auto& [id, r] : registered)
            if (r.vk == vk) return id;
        return 0;
    }
};

struct Downs {
    std::mutex m;
    std::vector<std::string> keys;
    KeyDownFn fn() {
        return [this](const std::string& k) {
            std::lock_guard lock(m);
            keys.push_back(k);
        };
    }
    std::size_t size() {
        std::lock_guard lock(m);
        return keys.size();
    }
};

// Registered on the keys' own thread, without repeats, with the modifiers a
// character needs; a WM_HOTKEY there is a key-down; following no keys
// unregisters them.
TEST(Win32GlobalKeys, TakenKeysAreHotkeysOfTheirThread) {
    FakeHotkeys fake;
    Downs downs;
    GlobalKeys keys(fake.api());
    const auto answer = keys.follow({{"f12", VK_F12, 0, true, {}}, {"!", '1', MOD_SHIFT, true, {}}}, downs.fn());
    ASSERT_EQ(answer.size(), 2u);
    for (const FollowedKey& a : answer) {
        EXPECT_TRUE(a.events && a.taken) << a.name;
        EXPECT_EQ(a.note, "") << a.name;
    }
    const int f12 = fake.id_of(VK_F12);
    ASSERT_NE(f12, 0);
    EXPECT_EQ(fake.registered[f12].modifiers, 0x4000u) << "MOD_NOREPEAT";
    EXPECT_EQ(fake.registered[f12].thread, keys.thread_id());
    EXPECT_EQ(fake.registered[fake.id_of('1')].modifiers, 0x4000u | MOD_SHIFT);

    ASSERT_TRUE(PostThreadMessageW(keys.thread_id(), WM_HOTKEY, static_cast<WPARAM>(f12), 0));
    ASSERT_TRUE(eventually([&] { return downs.size() == 1; }));
    EXPECT_EQ(downs.keys[0], "f12");

    (void)keys.follow({}, {});
    EXPECT_TRUE(fake.registered.empty());
    EXPECT_EQ(fake.unregistered, 2);
}

// A key another program registered first is polled: one key-down each time
// it goes down, none while it is held (nor for a key already down when it
// was asked for), and the answer says so.
TEST(Win32GlobalKeys, AKeyTakenElsewhereIsPolled) {
    FakeHotkeys fake;
    fake.taken_elsewhere = {VK_F11};
    fake.set_down(VK_F11, true);
    Downs downs;
    GlobalKeys keys(fake.api());
    const auto answer = keys.follow({{"f11", VK_F11, 0, true, {}}}, downs.fn());
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_TRUE(answer[0].events);
    EXPECT_FALSE(answer[0].taken);
    EXPECT_EQ(answer[0].note,
              "another program has registered it as a hotkey already; Morvane polls it every 50 ms instead");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(downs.size(), 0u) << "a key down since before counted";
    for (int round = 1; round <= 2; ++round) {
        fake.set_down(VK_F11, false);
        std::this_thread::sleep_for(120ms);
        fake.set_down(VK_F11, true);
        ASSERT_TRUE(eventually([&] { return downs.size() == std::size_t(round); }));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(downs.size(), std::size_t(round)) << "a held key counted again";
    }
}

// Real hotkeys: the second registration of the same key, by another thread
// as by another program, is refused, and that one polls.
TEST(Win32GlobalKeys, TheSystemRefusesAHotkeyTakenAlready) {
    Downs first_downs, second_downs;
    GlobalKeys first, second;
    const auto a = first.follow({{"f13", VK_F13, 0, true, {}}}, first_downs.fn());
    const auto b = second.follow({{"f13", VK_F13, 0, true, {}}}, second_downs.fn());
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_TRUE(a[0].taken) << a[0].note;
    EXPECT_FALSE(b[0].taken);
    EXPECT_TRUE(b[0].events);
    EXPECT_NE(b[0].note.find("another program"), std::string::npos) << b[0].note;
}

// Through the backend and the engine: the start key starts a run, and the
// run's stop key, a hotkey during the run, stops it at its WM_HOTKEY.
TEST(Win32GlobalKeys, StartAndStopKeysThroughTheEngine) {
    FakeHotkeys fake;
    auto kb = std::make_shared<Win32Keyboard>([](UINT count, INPUT*) { return count; }, [] { return FrontWindow{}; },
                                              fake.api());
    std::atomic<bool> stopped{false};
    MorvaneEngine engine(
        {}, {}, [&](std::int64_t, std::int64_t) { stopped = true; }, KeyboardFacility{kb, {}});
    RunSettings s;
    s.interval_fixed = 999999;
    s.start_key = "f11";
    std::atomic<int> starts{0};
    engine.set_start_key("f11", [&] {
        ++starts;
        engine.start(s);
    });
    const int start_id = fake.id_of(VK_F11);
    ASSERT_NE(start_id, 0) << "the start key is no hotkey";
    const DWORD thread = fake.registered[start_id].thread;
    ASSERT_TRUE(PostThreadMessageW(thread, WM_HOTKEY, static_cast<WPARAM>(start_id), 0));
    ASSERT_TRUE(eventually([&] { return engine.is_running() && fake.id_of(VK_F12) != 0; }));
    EXPECT_EQ(starts.load(), 1);
    EXPECT_EQ(fake.id_of(VK_F11), 0) << "the start key stayed a hotkey during the run";
    ASSERT_TRUE(PostThreadMessageW(thread, WM_HOTKEY, static_cast<WPARAM>(fake.id_of(VK_F12)), 0));
    ASSERT_TRUE(eventually([&] { return !engine.is_running(); }));
    EXPECT_TRUE(stopped.load());
    EXPECT_NE(fake.id_of(VK_F11), 0);
    EXPECT_EQ(fake.id_of(VK_F12), 0);
}

// A combination is a hotkey of its last key with its modifiers' MOD_ bits;
// where another program has that key, polling counts it only while its
// modifiers are down as well.
TEST(Win32GlobalKeys, ACombinationIsOneHotkeyAndPolledWithItsModifiers) {
    FakeHotkeys fake;
    auto kb = std::make_shared<Win32Keyboard>([](UINT count, INPUT*) { return count; }, [] { return FrontWindow{}; },
                                              fake.api());
    Downs downs;
    auto answer = kb->follow_keys({{"ctrl+shift+f10", true, GlobalKey::Role::stop}}, downs.fn());
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_TRUE(answer[0].taken) << answer[0].note;
    const int id = fake.id_of(VK_F10);
    ASSERT_NE(id, 0);
    EXPECT_EQ(fake.registered[id].modifiers, 0x4000u | MOD_CONTROL | MOD_SHIFT);

    fake.taken_elsewhere = {VK_F10};
    answer = kb->follow_keys({{"ctrl+f10", true, GlobalKey::Role::stop}}, downs.fn());
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_FALSE(answer[0].taken);
    EXPECT_TRUE(answer[0].events);
    fake.set_down(VK_F10, true);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(downs.size(), 0u) << "its last key alone counted";
    fake.set_down(VK_F10, false);
    fake.set_down(VK_CONTROL, true);
    std::this_thread::sleep_for(120ms);
    fake.set_down(VK_F10, true);
    ASSERT_TRUE(eventually([&] { return downs.size() == 1; }));
    EXPECT_EQ(downs.keys[0], "ctrl+f10");
    (void)kb->follow_keys({}, {});
}

}  // namespace
}  // namespace morvane::win32
