// The bookkeeping the Wayland ways in share, through a way in that records
// what it is asked to send: one key-up for each key-down whatever order the
// way out and the run's own releases come in, failures on the way out
// swallowed, and the key state taken from elsewhere when there is one.

#include "engine/wayland/held_keys.hpp"
#include "support/fake_keyboard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <vector>

using morvane::KeyboardError;

namespace {

struct Sent {
    std::uint32_t code;
    bool down;
    bool operator==(const Sent&) const = default;
};

class RecordingWayIn final : public morvane::wayland::HeldKeys {
public:
    explicit RecordingWayIn(std::shared_ptr<morvane::KeyboardBackend> key_state = nullptr)
        : HeldKeys(std::move(key_state)) {}
    ~RecordingWayIn() override { release_all(); }

    std::vector<Sent> sent;
    std::vector<std::set<std::uint32_t>> held_seen;  // by code_of, call by call
    int after_calls = 0;
    int hook_calls = 0;  // code_of, send and check_way_in
    bool fail_sends = false;
    bool fail_after = false;
    bool lose_on_send = false;            // the next send finds the way in gone
    std::atomic<bool> closed{false};      // the compositor closed the connection

    std::string way_in() const override { return "recording"; }

private:
    std::uint32_t code_of(const std::string& key, const std::set<std::uint32_t>& held) override {
        ++hook_calls;
        held_seen.push_back(held);
        static const std::map<std::string, std::uint32_t> codes = {{"a", 30}, {"b", 48}, {"shift", 42}};
        const auto it = codes.find(key);
        if (it == codes.end()) throw KeyboardError("Unknown key name: '" + key + "'");
        return it->second;
    }
    void send(std::uint32_t code, bool down) override {
        ++hook_calls;
        if (lose_on_send) throw morvane::WayInLost("the compositor went away");
        if (fail_sends) throw KeyboardError("session gone");
        sent.push_back({code, down});
    }
    void after_release_all() override {
        ++after_calls;
        if (fail_after) throw KeyboardError("connection lost");
    }
    bool way_in_lost() const override { return closed.load(); }
    void check_way_in() override {
        ++hook_calls;
        if (closed.load()) throw morvane::WayInLost("the compositor closed the connection");
    }
};

TEST(HeldKeys, ReleaseAfterReleaseAllSendsNoSecondKeyUp) {
    RecordingWayIn kb;
    kb.press_key("a");
    kb.press_key("shift");
    kb.release_all();
    EXPECT_EQ(kb.after_calls, 1);
    kb.release_key("a");  // the run's own release, after the way out
    kb.release_key("shift");
    kb.release_all();  // nothing left
    const std::vector<Sent> want = {{30, true}, {42, true}, {30, false}, {42, false}};
    EXPECT_EQ(kb.sent, want);
    // A key never pressed gets no key-up either.
    kb.release_key("b");
    EXPECT_EQ(kb.sent, want);
}

TEST(HeldKeys, PressAndReleaseSendOnceEachAndTellTheCodeWhatIsHeld) {
    RecordingWayIn kb;
    kb.press_key("a");
    kb.press_key("b");
    kb.release_key("a");
    kb.release_key("b");
    const std::vector<Sent> want = {{30, true}, {48, true}, {30, false}, {48, false}};
    EXPECT_EQ(kb.sent, want);
    const std::vector<std::set<std::uint32_t>> held = {{}, {30}, {30, 48}, {48}};
    EXPECT_EQ(kb.held_seen, held);
}

TEST(HeldKeys, UnknownNameSendsNothing) {
    RecordingWayIn kb;
    EXPECT_THROW(kb.press_key("nosuchkey"), KeyboardError);
    EXPECT_THROW(kb.release_key("nosuchkey"), KeyboardError);
    EXPECT_THROW(kb.is_key_down("nosuchkey"), KeyboardError);
    EXPECT_TRUE(kb.sent.empty());
}

TEST(HeldKeys, FailedSendOnPressHoldsNothing) {
    RecordingWayIn kb;
    kb.fail_sends = true;
    EXPECT_THROW(kb.press_key("a"), KeyboardError);
    kb.fail_sends = false;
    EXPECT_FALSE(kb.is_key_down("a"));
    kb.release_all();
    EXPECT_TRUE(kb.sent.empty());
}

TEST(HeldKeys, ReleaseAllSwallowsFailuresAndForgetsTheKeys) {
    RecordingWayIn kb;
    kb.press_key("a");
    kb.press_key("b");
    kb.fail_sends = true;
    kb.fail_after = true;
    EXPECT_NO_THROW(kb.release_all());
    EXPECT_EQ(kb.after_calls, 1);
    kb.fail_sends = false;
    kb.fail_after = false;
    EXPECT_FALSE(kb.is_key_down("a"));
    EXPECT_FALSE(kb.is_key_down("b"));
    // Nothing is held any more: no key-up now or on the way out.
    kb.release_key("a");
    kb.release_all();
    const std::vector<Sent> want = {{30, true}, {48, true}};
    EXPECT_EQ(kb.sent, want);
}

TEST(HeldKeys, KeyStateFromElsewhereOrTheKeysHeld) {
    auto state = std::make_shared<morvane::testing::FakeKeyboard>();
    RecordingWayIn with_state(state);
    with_state.press_key("a");
    EXPECT_FALSE(with_state.is_key_down("a")) << "the other source says it is up";
    state->set_down("b", true);
    EXPECT_TRUE(with_state.is_key_down("b"));

    RecordingWayIn alone;
    EXPECT_FALSE(alone.is_key_down("a"));
    alone.press_key("a");
    EXPECT_TRUE(alone.is_key_down("a"));
    EXPECT_FALSE(alone.is_key_down("b"));
    alone.release_key("a");
    EXPECT_FALSE(alone.is_key_down("a"));
}

// A way in lost for good, met by a call or seen from outside: it reaches
// nothing from then on, and every later call throws WayInLost with the
// reason without asking the way in again; the way out sends nothing.
TEST(HeldKeys, LostWayInStaysLost) {
    struct Case {
        const char* name;
        bool with_key_state;
        std::function<void(RecordingWayIn&)> lose;  // makes the way in go, and meets it
        const char* reason;
    };
    const Case cases[] = {
        {"met by a key-down", false,
         [](RecordingWayIn& kb) {
             kb.lose_on_send = true;
             EXPECT_THROW(kb.press_key("b"), morvane::WayInLost);
         },
         "the compositor went away"},
        {"met by a key-up", true,
         [](RecordingWayIn& kb) {
             kb.lose_on_send = true;
             EXPECT_THROW(kb.release_key("a"), morvane::WayInLost);
         },
         "the compositor went away"},
        // The stop key is checked between keys: that check finds it, even
        // where the key state comes from elsewhere.
        {"seen by the key state check", true,
         [](RecordingWayIn& kb) {
             kb.closed = true;
             EXPECT_EQ(kb.reaches(), morvane::Reach::none) << "not seen from outside at once";
             EXPECT_THROW((void)kb.is_key_down("f12"), morvane::WayInLost);
         },
         "the compositor closed the connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = std::make_shared<morvane::testing::FakeKeyboard>();
        RecordingWayIn kb(c.with_key_state ? state : nullptr);
        kb.press_key("a");
        EXPECT_EQ(kb.reaches(), morvane::Reach::all);
        c.lose(kb);
        EXPECT_EQ(kb.reaches(), morvane::Reach::none);
        const int hooks = kb.hook_calls;
        const std::size_t sent = kb.sent.size();
        const std::vector<std::function<void()>> later = {
            [&] { kb.press_key("a"); }, [&] { kb.release_key("a"); }, [&] { (void)kb.is_key_down("a"); }};
        for (const auto& call : later) {
            try {
                call();
                ADD_FAILURE() << "a call after the loss went through";
            } catch (const morvane::WayInLost& e) {
                EXPECT_EQ(std::string(e.what()), c.reason);
            }
        }
        kb.release_all();
        EXPECT_EQ(kb.hook_calls, hooks) << "the lost way in was asked again";
        EXPECT_EQ(kb.sent.size(), sent) << "a key event went to the lost way in";
        EXPECT_EQ(kb.after_calls, 0);
        EXPECT_EQ(kb.reaches(), morvane::Reach::none);
    }
}

// The key state's own way (XWayland) ends while the way in goes on: the
// keys held here answer from then on, and keys still go out.
TEST(HeldKeys, KeyStateLostFallsBackToTheKeysHeld) {
    auto state = std::make_shared<morvane::testing::FakeKeyboard>();
    RecordingWayIn kb(state);
    state->set_down("b", true);
    kb.press_key("a");
    EXPECT_FALSE(kb.is_key_down("a"));
    EXPECT_TRUE(kb.is_key_down("b"));
    state->lose("XWayland went away");
    EXPECT_TRUE(kb.is_key_down("a"));
    EXPECT_FALSE(kb.is_key_down("b"));
    kb.release_key("a");
    EXPECT_FALSE(kb.is_key_down("a"));
    EXPECT_EQ(kb.reaches(), morvane::Reach::all);
    EXPECT_THROW((void)kb.is_key_down("nosuchkey"), KeyboardError);
}

TEST(HeldKeys, EveryKeyDownHasOneKeyUpWithReleaseAllFromAnotherThread) {
    RecordingWayIn kb;
    std::thread run([&] {
        for (int i = 0; i < 200; ++i) {
            kb.press_key("a");
            kb.release_key("a");
        }
    });
    for (int i = 0; i < 200; ++i) kb.release_all();
    run.join();
    kb.release_all();
    int down = 0;
    for (const Sent& s : kb.sent) {
        down += s.down ? 1 : -1;
        ASSERT_GE(down, 0) << "a key-up without its key-down";
        ASSERT_LE(down, 1) << "a key-down while it was held";
    }
    EXPECT_EQ(down, 0);
}

}  // namespace
