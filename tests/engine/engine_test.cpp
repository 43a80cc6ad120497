// The engine driven through its public operations with a recording keyboard
// and real threads. Intervals are 1 s at least, so tests that wait for keys
// take seconds; each test runs as its own CTest process, in parallel.

#include "base/local_time.hpp"
#include "engine_test_support.hpp"
#include "support/fake_keyboard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace std::chrono_literals;
using morvane::KeyboardError;
using morvane::KeyboardFacility;
using morvane::MorvaneEngine;
using morvane::testing::describe;
using morvane::testing::eventually;
using morvane::testing::FakeKeyboard;
using morvane::testing::Gate;
using morvane::testing::KeyEvent;
using morvane::testing::Recorder;
using morvane::testing::Report;

namespace {

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

std::string clock_now() {
    const std::tm tm = morvane::local_tm(std::time(nullptr));
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

std::vector<std::string> log_messages(const std::vector<Report>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs)
        if (r.kind == Report::Log) out.push_back(Recorder::message_of(r.text));
    return out;
}

// The reports from the first one equal to `from` (described) to the end.
std::vector<std::string> tail_from(const std::vector<Report>& rs, const std::string& from) {
    auto all = describe(rs);
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == from) return {all.begin() + static_cast<std::ptrdiff_t>(i), all.end()};
    return {"<" + from + " not reported>"};
}

const std::vector<std::string> kClosing = {"status: STOPPED", "stats: ", "log info: Engine stopped"};

// Compares a report sequence with the expected one; "stats: " matches any
// statistics report.
void expect_sequence(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i] == "stats: ")
            EXPECT_EQ(got[i].rfind("stats: ", 0), 0u) << i;
        else
            EXPECT_EQ(got[i], want[i]) << i;
    }
}

class EngineTest : public ::testing::Test {
protected:
    // Declared before the engine, so the engine (whose destructor cuts the
    // callbacks) goes first.
    Recorder rec;
    std::shared_ptr<FakeKeyboard> kb = std::make_shared<FakeKeyboard>();
    MorvaneEngine engine{rec.log_fn(), rec.status_fn(), rec.stats_fn(), KeyboardFacility{kb, {}}};

    void stop_and_wait() {
        engine.stop();
        ASSERT_TRUE(rec.wait_for_stopped());
        ASSERT_TRUE(eventually([&] { return !engine.is_running(); }));
    }
    std::size_t count_prefixed(const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& m : log_messages(rec.all()))
            if (m.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    void run_one_key_in_mode(const char* mode, const char* stored, const char* line, double min_s);
    bool wait_for_actions(std::size_t n) {
        return rec.wait_until([&](const auto& rs) {
            std::size_t k = 0;
            for (const auto& m : log_messages(rs))
                if (m.rfind("Pressed ", 0) == 0 || m.rfind("Held ", 0) == 0 || m.rfind("Key action error: ", 0) == 0 ||
                    m.find("' not delivered: ") != std::string::npos)
                    ++k;
            return k >= n;
        });
    }
};

// The worker is held inside its RUNNING report until stop() has been called,
// so the stop flag is set before its first pass, while the stop key is down:
// the banner is still logged, the flag wins over the key, nothing fires.
TEST_F(EngineTest, BannerThenStopBeforeFirstPass) {
    struct Case {
        const char* name;
        std::function<void(MorvaneEngine&)> setup;
        std::vector<std::string> banner;
    };
    const std::vector<Case> cases = {
        {"defaults", [](MorvaneEngine&) {},
         {"log success: Engine started", "log warning: Stop key: F12", "log highlight: Keys: e",
          "log highlight: Key mode: press", "log highlight: Interval mode: fixed"}},
        {"hold with odd texts",
         [](MorvaneEngine& e) {
             e.keys = std::vector<std::string>{"a", "space", "f1"};
             e.stop_key = std::string("\xC3\xA9");  // é
             e.key_mode = std::string("hold");
             e.hold_duration_ms = 300;
             e.hold_jitter_pct = 20;
             e.interval_mode = std::string("weird");
         },
         {"log success: Engine started", "log warning: Stop key: \xC3\x89", "log highlight: Keys: a, space, f1",
          "log highlight: Key mode: hold", "log info: Hold: 300ms \xC2\xB1 20%", "log highlight: Interval mode: weird"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        Gate gate;
        r.hook = [&](const Report& rep) {
            if (rep.kind == Report::Status && rep.text == "RUNNING") gate.wait();
        };
        auto fake = std::make_shared<FakeKeyboard>();
        MorvaneEngine e(r.log_fn(), r.status_fn(), r.stats_fn(), KeyboardFacility{fake, {}});
        c.setup(e);
        fake->set_down(e.stop_key.get(), true);
        const std::string before = clock_now();
        e.start();
        EXPECT_TRUE(e.is_running());
        e.stop();
        gate.open();
        ASSERT_TRUE(r.wait_for_stopped());
        ASSERT_TRUE(eventually([&] { return !e.is_running(); }));
        const std::string after = clock_now();

        std::vector<std::string> want = {"status: RUNNING"};
        want.insert(want.end(), c.banner.begin(), c.banner.end());
        want.insert(want.end(), kClosing.begin(), kClosing.end());
        const auto reports = r.all();
        expect_sequence(describe(reports), want);
        const Report& stats = reports[reports.size() - 2];
        EXPECT_EQ(stats.presses, 0);
        EXPECT_EQ(stats.runtime, 0);
        const std::string stamp = reports[1].text.substr(1, 8);
        EXPECT_TRUE(stamp == before || stamp == after) << reports[1].text;
        EXPECT_TRUE(fake->calls().empty());
        EXPECT_EQ(fake->queries(), 0) << "the stop key was queried after the stop flag was set";
    }
}

// Single letters of national layouts are stop keys too; their capitals show
// in the banner.
TEST(EngineBanner, StopKeyInUpperCase) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"page up", "PAGE UP"},
        {"f12", "F12"},
        {"\xC3\x9F", "SS"},                 // sharp s
        {"\xC3\xBF", "\xC5\xB8"},           // y with diaeresis
        {"\xC5\x82", "\xC5\x81"},           // l with stroke
        {"\xC5\xBE", "\xC5\xBD"},           // z with caron
        {"\xCF\x82", "\xCE\xA3"},           // final sigma
        {"\xCE\xAC", "\xCE\x86"},           // alpha with tonos
        {"\xD0\xB6", "\xD0\x96"},           // zhe
        {"\xD1\x91", "\xD0\x81"},           // io
        {"\xD2\x91", "\xD2\x90"},           // ghe with upturn
        {"\xC7\x86", "\xC7\x84"},           // dz with caron: its capital, not its title case
        {"\xC5\x89", "\xCA\xBCN"},          // n preceded by apostrophe: two characters
        {"1", "1"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},  // euro sign: no case
    };
    for (const auto& [stored, shown] : cases) {
        SCOPED_TRACE(stored);
        Recorder r;
        MorvaneEngine e(r.log_fn(), r.status_fn(), r.stats_fn(), KeyboardFacility{std::make_shared<FakeKeyboard>(), {}});
        e.stop_key = stored;
        e.start();
        e.stop();
        ASSERT_TRUE(r.wait_for_stopped());
        ASSERT_TRUE(eventually([&] { return !e.is_running(); }));
        const auto msgs = log_messages(r.all());
        ASSERT_GT(msgs.size(), 1u);
        EXPECT_EQ(msgs[1], "Stop key: " + shown);
    }
}

TEST_F(EngineTest, CyclesKeysInOrderAndRestartsAtTheFirst) {
    engine.keys = std::vector<std::string>{"a", "b", "c"};
    engine.interval_fixed = 1;
    engine.start();
    ASSERT_TRUE(wait_for_actions(4));
    stop_and_wait();

    const auto pressed = kb->pressed();
    ASSERT_GE(pressed.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(pressed.begin(), pressed.begin() + 4),
              (std::vector<std::string>{"a", "b", "c", "a"}));
    const auto msgs = log_messages(rec.all());
    EXPECT_EQ(msgs[5], "Pressed 'a'  | next in ~1.0s");
    EXPECT_EQ(msgs[6], "Pressed 'b'  | next in ~1.0s");
    EXPECT_EQ(msgs[7], "Pressed 'c'  | next in ~1.0s");

    // Each key is one 30 ms tap, then a full interval before the next one.
    const auto ev = kb->events();
    for (std::size_t i = 0; i + 1 < ev.size(); i += 2) {
        ASSERT_TRUE(ev[i].down && !ev[i + 1].down && ev[i].key == ev[i + 1].key) << i;
        const double tap = seconds_between(ev[i].at, ev[i + 1].at);
        EXPECT_GE(tap, 0.029);
        EXPECT_LT(tap, 1.0);
        if (i + 2 < ev.size()) {
            const double gap = seconds_between(ev[i + 1].at, ev[i + 2].at);
            EXPECT_GE(gap, 0.99) << "key " << i / 2 + 1 << " fired early";
            EXPECT_LT(gap, 3.0);
        }
    }

    // Statistics follow every action, counting up; the runtime includes the
    // wait for the first key.
    std::vector<std::int64_t> counts;
    std::int64_t first_runtime = -1;
    for (const auto& r : rec.all())
        if (r.kind == Report::Stats) {
            counts.push_back(r.presses);
            if (first_runtime < 0) first_runtime = r.runtime;
        }
    ASSERT_GE(counts.size(), 5u);
    EXPECT_EQ(std::vector<std::int64_t>(counts.begin(), counts.begin() + 4), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_GE(first_runtime, 1);
    EXPECT_LE(first_runtime, 2);
    EXPECT_EQ(engine._presses(), counts.back());

    // A new run starts again at the first key, with a fresh counter.
    const std::size_t before = kb->pressed().size();
    const std::size_t stats_before = counts.size();
    engine.start();
    ASSERT_TRUE(rec.wait_until([&](const auto& rs) {
        std::size_t n = 0;
        for (const auto& r : rs) n += r.kind == Report::Stats;
        return n > stats_before;
    }));
    stop_and_wait();
    ASSERT_GT(kb->pressed().size(), before);
    EXPECT_EQ(kb->pressed()[before], "a");
    std::int64_t first_of_new_run = -1;
    std::size_t seen = 0;
    for (const auto& r : rec.all())
        if (r.kind == Report::Stats && ++seen == stats_before + 1) first_of_new_run = r.presses;
    EXPECT_EQ(first_of_new_run, 1);
}

// The worker wakes at a key's due time instead of at its next 50 ms pass, so
// the gap from one key-up to the next key-down is the interval itself, not
// the interval plus up to 50 ms. The median of the gaps is taken so that one
// slow wake-up on a busy machine does not decide the test; at the old
// cadence the median would lie near 25 ms.
TEST_F(EngineTest, KeysStartAtTheirDueTime) {
    engine.interval_fixed = 1;
    engine.start();
    ASSERT_TRUE(wait_for_actions(5));
    stop_and_wait();

    const auto ev = kb->events();
    std::vector<double> late;
    for (std::size_t i = 1; i + 1 < ev.size(); i += 2) {
        ASSERT_TRUE(!ev[i].down && ev[i + 1].down) << i;
        late.push_back(seconds_between(ev[i].at, ev[i + 1].at) - 1.0);
    }
    ASSERT_GE(late.size(), 4u);
    for (const double l : late) EXPECT_GE(l, -0.001) << "a key fired before its interval was over";
    std::sort(late.begin(), late.end());
    EXPECT_LT(late[late.size() / 2], 0.010) << ::testing::PrintToString(late);
}

TEST_F(EngineTest, FailedKeyActionIsLoggedAndTheRunGoesOn) {
    engine.keys = std::vector<std::string>{"a", "bad", "c"};
    engine.interval_fixed = 1;
    kb->reject("bad");
    engine.start();
    ASSERT_TRUE(wait_for_actions(3));
    stop_and_wait();

    std::vector<std::string> actions;
    for (const auto& d : describe(rec.all()))
        if (d.rfind("log info: P", 0) == 0 || d.rfind("log error: ", 0) == 0 || d.rfind("stats: ", 0) == 0)
            actions.push_back(d);
    ASSERT_GE(actions.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(actions.begin(), actions.begin() + 6),
              (std::vector<std::string>{"log info: Pressed 'a'  | next in ~1.0s", "stats: 1",
                                        "log error: Key action error: Unknown key name: 'bad'", "stats: 1",
                                        "log info: Pressed 'c'  | next in ~1.0s", "stats: 2"}));
    // The failed key-down is not followed by a key-up.
    std::size_t bad_calls = 0;
    for (const auto& c : kb->calls())
        if (c.key == "bad") {
            ++bad_calls;
            EXPECT_TRUE(c.down);
        }
    EXPECT_EQ(bad_calls, 1u);
}

// A key the system would not deliver is neither a press nor an error: a
// warning, a count of its own, and the run goes on.
TEST_F(EngineTest, UndeliveredKeysAreWarnedCountedApartAndTheRunGoesOn) {
    engine.keys = std::vector<std::string>{"a", "b"};
    engine.interval_fixed = 1;
    kb->set_undeliverable("no X11 window has the keyboard focus");
    engine.start();
    ASSERT_TRUE(wait_for_actions(2));
    kb->set_undeliverable("");
    ASSERT_TRUE(wait_for_actions(3));
    stop_and_wait();

    std::vector<std::string> actions;
    for (const auto& d : describe(rec.all()))
        if (d.rfind("log info: P", 0) == 0 || d.rfind("log warning: Key", 0) == 0 || d.rfind("stats: ", 0) == 0)
            actions.push_back(d);
    ASSERT_GE(actions.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(actions.begin(), actions.begin() + 6),
              (std::vector<std::string>{"log warning: Key 'a' not delivered: no X11 window has the keyboard focus",
                                        "stats: 0",
                                        "log warning: Key 'b' not delivered: no X11 window has the keyboard focus",
                                        "stats: 0", "log info: Pressed 'a'  | next in ~1.0s", "stats: 1"}));
    EXPECT_EQ(engine.not_delivered(), 2);
    EXPECT_EQ(kb->pressed(), (std::vector<std::string>{"a"}));
    // A new run counts from nothing.
    kb->set_undeliverable("x");
    engine.start();
    ASSERT_TRUE(eventually([&] { return engine.not_delivered() == 0 && engine.is_running(); }));
    stop_and_wait();
}

// Once the way in is gone nothing can arrive: the run ends at its first key
// with one line that says so, every key is let go, and START refuses after.
TEST_F(EngineTest, ALostWayInEndsTheRunAtOnceAndReleasesEverything) {
    engine.keys = std::vector<std::string>{"a", "b"};
    engine.interval_fixed = 1;
    engine.start();
    ASSERT_TRUE(wait_for_actions(1));
    kb->lose("the connection to the compositor was lost (Broken pipe).");
    const int releases_before = kb->release_all_calls();
    ASSERT_TRUE(rec.wait_for_stopped());
    ASSERT_TRUE(eventually([&] { return !engine.is_running(); }));
    expect_sequence(tail_from(rec.all(), "log error: Keys cannot be sent any more: the connection to the compositor "
                                         "was lost (Broken pipe). Restart Morvane to send keys again."),
                    {"log error: Keys cannot be sent any more: the connection to the compositor was lost (Broken "
                     "pipe). Restart Morvane to send keys again.",
                     "status: STOPPED", "stats: ", "log info: Engine stopped"});
    EXPECT_GT(kb->release_all_calls(), releases_before);
    EXPECT_TRUE(kb->held().empty());
    EXPECT_EQ(kb->pressed(), (std::vector<std::string>{"a"}));
    try {
        engine.start();
        ADD_FAILURE() << "start did not refuse";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Restart Morvane"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(engine.is_running());
}

TEST_F(EngineTest, StopKeyEndsTheRun) {
    engine.interval_fixed = 1000;
    engine.start();
    ASSERT_TRUE(rec.wait_for_log("Interval mode: fixed"));
    ASSERT_TRUE(eventually([&] { return kb->queries() > 0; }));
    kb->set_down("f12", true);
    ASSERT_TRUE(rec.wait_for_stopped());
    ASSERT_TRUE(eventually([&] { return !engine.is_running(); }));
    expect_sequence(tail_from(rec.all(), "log warning: Stop key 'f12' detected"),
                    {"log warning: Stop key 'f12' detected", "status: STOPPED", "stats: ", "log info: Engine stopped"});
    EXPECT_TRUE(kb->calls().empty());
}

TEST_F(EngineTest, RejectedStopKeyCrashesTheRunAndTheEngineCanStartAgain) {
    engine.stop_key = std::string("f11");
    kb->reject("f11");
    engine.start();
    ASSERT_TRUE(rec.wait_for_stopped());
    ASSERT_TRUE(eventually([&] { return !engine.is_running(); }));
    expect_sequence(tail_from(rec.all(), "log error: Engine crashed: Unknown key name: 'f11'"),
                    {"log error: Engine crashed: Unknown key name: 'f11'", "status: STOPPED", "stats: ",
                     "log info: Engine stopped"});

    engine.stop_key = std::string("f12");
    engine.start();
    ASSERT_TRUE(eventually([&] { return kb->queries() > 0; }));
    EXPECT_TRUE(engine.is_running());
    stop_and_wait();
    EXPECT_EQ(Recorder::count_logs(rec.all(), "Engine started"), 2u);
}

TEST_F(EngineTest, StartWhileRunningOnlyWarns) {
    engine.interval_fixed = 1000;
    engine.start();
    ASSERT_TRUE(rec.wait_for_log("Interval mode: fixed"));
    const auto started = engine._started_at();
    ASSERT_TRUE(started.has_value());

    // Even with an empty key list a second start only warns, on the calling
    // thread, and leaves the run as it is.
    engine.keys = std::vector<std::string>{};
    EXPECT_NO_THROW(engine.start());
    const auto reports = rec.all();
    const Report& last = reports.back();
    EXPECT_EQ(describe(last), "log warning: Engine already running");
    EXPECT_EQ(last.thread, std::this_thread::get_id());
    EXPECT_EQ(engine._started_at(), started);
    EXPECT_TRUE(engine.is_running());
    EXPECT_EQ(Recorder::count_logs(reports, "Engine started"), 1u);
    stop_and_wait();
}

TEST(EngineStart, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        bool facility;
        std::vector<std::string> keys;
        std::string error;
        bool invalid_argument;
    };
    const std::vector<Case> cases = {
        // The absent facility is tested first, before the key list.
        {"facility absent", false, {}, "Keyboard dependency missing: no X display, run it in X11", false},
        {"empty keys", true, {}, "Keys list is empty.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        auto fake = std::make_shared<FakeKeyboard>();
        MorvaneEngine e(r.log_fn(), r.status_fn(), r.stats_fn(),
                        c.facility ? KeyboardFacility{fake, {}} : KeyboardFacility{nullptr, "no X display, run it in X11"});
        e.keys = c.keys;
        e.key_mode = std::string("tap");
        try {
            e.start();
            ADD_FAILURE() << "start did not fail";
        } catch (const std::invalid_argument& ex) {
            EXPECT_TRUE(c.invalid_argument);
            EXPECT_EQ(std::string(ex.what()), c.error);
        } catch (const std::runtime_error& ex) {
            EXPECT_FALSE(c.invalid_argument);
            EXPECT_EQ(std::string(ex.what()), c.error);
        }
        EXPECT_FALSE(e.is_running());
        EXPECT_FALSE(e._started_at().has_value());
        EXPECT_EQ(e.key_mode.get(), "tap");
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(r.all().empty());
    }
}

TEST(EngineKeyAction, AbsentFacilityFailsAndSendsNothing) {
    MorvaneEngine e({}, {}, {}, KeyboardFacility{nullptr, "no X display"});
    try {
        e.trigger_key_once("a");
        ADD_FAILURE() << "trigger_key_once did not fail";
    } catch (const std::exception& ex) {
        EXPECT_EQ(std::string(ex.what()), "Keyboard dependency missing: no X display");
    }
}

TEST_F(EngineTest, TriggerKeyOnceTapsOrHolds) {
    struct Case {
        const char* mode;
        std::int64_t hold_ms;
        double min_s, max_s;
    };
    const std::vector<Case> cases = {
        {"press", 5000, 0.030, 0.5},
        {"whatever", 5000, 0.030, 0.5},  // any mode but hold taps
        {"hold", 150, 0.150, 0.7},
        {"hold", 0, 0.001, 0.5},  // the smallest hold is 1 ms
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.hold_ms));
        auto fake = std::make_shared<FakeKeyboard>();
        MorvaneEngine e({}, {}, {}, KeyboardFacility{fake, {}});
        e.key_mode = std::string(c.mode);
        e.hold_duration_ms = c.hold_ms;
        e.trigger_key_once("space");
        const auto ev = fake->events();
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_TRUE(ev[0].down && ev[0].key == "space");
        EXPECT_TRUE(!ev[1].down && ev[1].key == "space");
        const double held = seconds_between(ev[0].at, ev[1].at);
        EXPECT_GE(held, c.min_s);
        EXPECT_LT(held, c.max_s);
    }

    // A rejected key fails with the keyboard's error, and no key-up follows.
    kb->reject("zz");
    try {
        engine.trigger_key_once("zz");
        ADD_FAILURE() << "trigger_key_once did not fail";
    } catch (const KeyboardError& ex) {
        EXPECT_EQ(std::string(ex.what()), "Unknown key name: 'zz'");
    }
    const auto calls = kb->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].down);
}

// A run corrects a mode other than press and hold to press, and each mode
// does and logs its own action.
void EngineTest::run_one_key_in_mode(const char* mode, const char* stored, const char* line, double min_s) {
    engine.key_mode = std::string(mode);
    engine.hold_duration_ms = 250;
    engine.interval_fixed = 1;
    engine.start();
    EXPECT_EQ(engine.key_mode.get(), stored);
    ASSERT_TRUE(wait_for_actions(1));
    stop_and_wait();
    EXPECT_EQ(log_messages(rec.all())[3], std::string("Key mode: ") + stored);
    const std::string other = std::string(line) == "Held" ? "Pressed " : "Held ";
    EXPECT_EQ(count_prefixed(other), 0u);
    EXPECT_GE(count_prefixed(std::string(line) + " 'e'  | next in ~1.0s"), 1u);
    const auto ev = kb->events();
    ASSERT_GE(ev.size(), 2u);
    const double held = seconds_between(ev[0].at, ev[1].at);
    EXPECT_GE(held, min_s);
    EXPECT_LT(held, min_s + 0.5);
}

TEST_F(EngineTest, RunWithAnOddKeyModeTaps) { run_one_key_in_mode("tap", "press", "Pressed", 0.030); }
TEST_F(EngineTest, RunInPressModeTaps) { run_one_key_in_mode("press", "press", "Pressed", 0.030); }
TEST_F(EngineTest, RunInHoldModeHolds) { run_one_key_in_mode("hold", "hold", "Held", 0.250); }

// Makes a locale whose decimal separator is a comma the process's numeric
// locale for its lifetime, as Qt does on Linux for a German user. Uses an
// installed one, or builds one with localedef when there is none.
class CommaLocale {
public:
    CommaLocale() {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de-DE", "German_Germany.1252"})
            if (std::setlocale(LC_NUMERIC, name)) {
                finish();
                return;
            }
#ifndef _WIN32
        _dir = std::filesystem::temp_directory_path() / ("morvane-locale-" + std::to_string(::getpid()));
        std::filesystem::create_directories(_dir);
        const std::string cmd = "localedef -i de_DE -f UTF-8 '" + (_dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) {
            ::setenv("LOCPATH", _dir.c_str(), 1);
            if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
                finish();
                return;
            }
        }
#endif
    }
    ~CommaLocale() {
        std::setlocale(LC_NUMERIC, "C");
#ifndef _WIN32
        ::unsetenv("LOCPATH");
        std::error_code ec;
        if (!_dir.empty()) std::filesystem::remove_all(_dir, ec);
#endif
    }
    bool active() const { return _active; }

private:
    void finish() {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%.1f", 1.5);
        _active = std::string(buf) == "1,5";
    }
    bool _active = false;
    std::filesystem::path _dir;
};

TEST_F(EngineTest, IntervalInTheLogLineKeepsItsDecimalPointUnderAnyLocale) {
    CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma here, and localedef could not make one";
    engine.interval_fixed = 1;
    engine.start();
    ASSERT_TRUE(wait_for_actions(1));
    stop_and_wait();
    const auto msgs = log_messages(rec.all());
    ASSERT_GT(msgs.size(), 5u);
    EXPECT_EQ(msgs[5], "Pressed 'e'  | next in ~1.0s");
}

TEST(EngineDraws, StayWithinTheirBounds) {
    enum Kind { Interval, Hold };
    struct Case {
        const char* name;
        Kind kind;
        std::function<void(MorvaneEngine&)> set;
        double lo, hi;
    };
    const auto interval = [](const char* mode, std::int64_t a, std::int64_t b) {
        return [=](MorvaneEngine& e) {
            e.interval_mode = std::string(mode);
            if (std::string(mode) == "fixed") e.interval_fixed = a;
            if (std::string(mode) == "random") e.interval_min = a, e.interval_max = b;
            if (std::string(mode) != "fixed" && std::string(mode) != "random") e.smart_base = a, e.smart_jitter_pct = b;
        };
    };
    const auto hold = [](std::int64_t ms, std::int64_t pct) {
        return [=](MorvaneEngine& e) { e.hold_duration_ms = ms, e.hold_jitter_pct = pct; };
    };
    const std::vector<Case> cases = {
        {"fixed default", Interval, interval("fixed", 13, 0), 13, 13},
        {"fixed 0", Interval, interval("fixed", 0, 0), 1, 1},
        {"fixed below 0", Interval, interval("fixed", -7, 0), 1, 1},
        {"random default", Interval, interval("random", 10, 18), 10, 18},
        {"random equal bounds", Interval, interval("random", 5, 5), 5, 5},
        {"random max below min", Interval, interval("random", 12, 7), 12, 12},
        {"random min 0", Interval, interval("random", 0, 3), 1, 3},
        {"smart default", Interval, interval("smart", 13, 12), 11.44, 14.56},
        {"smart no jitter", Interval, interval("smart", 20, 0), 20, 20},
        {"smart base below 1", Interval, interval("smart", 0, 0), 1, 1},
        {"smart 1 and 50%", Interval, interval("smart", 1, 50), 1.0, 1.5},
        {"smart 150%", Interval, interval("smart", 10, 150), 1.0, 25},
        {"smart negative jitter", Interval, interval("smart", 10, -30), 10, 10},
        {"unknown mode draws as smart", Interval, interval("sometimes", 13, 12), 11.44, 14.56},
        {"hold no jitter", Hold, hold(300, 0), 0.3, 0.3},
        {"hold 20%", Hold, hold(300, 20), 0.24, 0.36},
        {"hold 1 ms 80%", Hold, hold(1, 80), 0.001, 0.0018},
        {"hold 0 ms", Hold, hold(0, 0), 0.001, 0.001},
        {"hold negative jitter", Hold, hold(300, -5), 0.3, 0.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MorvaneEngine e({}, {}, {}, KeyboardFacility{std::make_shared<FakeKeyboard>(), {}});
        c.set(e);
        if (c.kind == Interval) {
            // The bounds the window tells of are those the draws keep to.
            const auto bounds = e.next_interval_bounds();
            EXPECT_NEAR(bounds.low, c.lo, 1e-9);
            EXPECT_NEAR(bounds.high, c.hi, 1e-9);
        }
        double lo = INFINITY, hi = -INFINITY;
        for (int i = 0; i < 500; ++i) {
            const double v = c.kind == Interval ? e._pick_next_interval() : e._pick_hold_duration_sec();
            if (c.lo == c.hi) {
                ASSERT_EQ(v, c.lo);
            }
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        const double eps = 1e-9, spread = c.hi - c.lo;
        EXPECT_GE(lo, c.lo - eps);
        EXPECT_LE(hi, c.hi + eps);
        // 500 uniform draws all missing the outer tenth of the range on
        // one side has a chance of 1 in 10^22.
        EXPECT_LE(lo, c.lo + spread * 0.1);
        EXPECT_GE(hi, c.hi - spread * 0.1);
    }
}

TEST_F(EngineTest, RuntimeIsWholeSecondsSinceStart) {
    const auto now = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    EXPECT_FALSE(engine._started_at().has_value());
    EXPECT_EQ(engine._runtime_seconds(), 0);
    struct Case {
        std::optional<double> ago;
        std::int64_t want;
    };
    const std::vector<Case> cases = {{std::nullopt, 0}, {59.9, 59}, {0.4, 0}, {3600.2, 3600},
                                     {-30.5, -30} /* clock set back */};
    for (const auto& c : cases) {
        engine._set_started_at(c.ago ? std::optional<double>(now() - *c.ago) : std::nullopt);
        EXPECT_EQ(engine._runtime_seconds(), c.want) << (c.ago ? *c.ago : -1);
    }
    engine._set_started_at(now() - 59.9);
    engine._tick_stats();
    const auto rs = rec.all();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].kind, Report::Stats);
    EXPECT_EQ(rs[0].presses, 0);
    EXPECT_EQ(rs[0].runtime, 59);
}

TEST_F(EngineTest, ShutdownDuringAHoldReleasesTheKeyAndCutsTheCallbacks) {
    engine.key_mode = std::string("hold");
    engine.hold_duration_ms = 2500;
    engine.interval_fixed = 1;
    engine.keys = std::vector<std::string>{"a"};
    engine.start();
    ASSERT_TRUE(eventually([&] { return kb->held().count("a") == 1; }));

    engine.shutdown();
    const std::size_t reports = rec.all().size();
    const std::size_t events = kb->events().size();
    EXPECT_TRUE(kb->held().empty());
    EXPECT_EQ(kb->release_all_calls(), 1);
    EXPECT_TRUE(engine.is_running()) << "the hold is still in progress";

    // After shutdown no key goes down, not even from TEST.
    EXPECT_THROW(engine.trigger_key_once("b"), std::exception);

    // The worker finishes its hold and ends without reporting anything.
    ASSERT_TRUE(eventually([&] { return !engine.is_running(); }, 10s));
    EXPECT_EQ(rec.all().size(), reports);
    for (std::size_t i = events; i < kb->events().size(); ++i) EXPECT_FALSE(kb->events()[i].down);
    EXPECT_THROW(engine.start(), std::runtime_error);
}

TEST_F(EngineTest, ShutdownWaitsForACallbackInProgress) {
    std::atomic<bool> inside{false}, finished{false};
    rec.hook = [&](const Report& r) {
        if (r.kind == Report::Status && r.text == "RUNNING") {
            inside = true;
            std::this_thread::sleep_for(300ms);
            finished = true;
        }
    };
    engine.start();
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    engine.shutdown();
    EXPECT_TRUE(finished.load()) << "shutdown returned while a callback was still running";
    const std::size_t reported = rec.all().size();
    ASSERT_TRUE(eventually([&] { return !engine.is_running(); }));
    EXPECT_EQ(rec.all().size(), reported) << "a callback ran after shutdown returned";
}

// Settings rewritten and TEST run from a second thread while the worker
// reads them: every access is safe (this is what the TSan build checks).
TEST_F(EngineTest, SettingsAndTestFromAnotherThreadDuringARun) {
    engine.keys = std::vector<std::string>{"a"};
    engine.interval_fixed = 1;
    engine.start();
    std::atomic<bool> done{false};
    std::atomic<int> tests{0};
    std::thread gui([&] {
        while (!done) {
            engine.keys = std::vector<std::string>{"a"};
            engine.stop_key = std::string("f12");
            engine.key_mode = std::string("press");
            engine.hold_duration_ms = 300;
            engine.hold_jitter_pct = 0;
            engine.interval_mode = std::string("fixed");
            engine.interval_fixed = 1;
            engine.interval_min = 10;
            engine.interval_max = 18;
            engine.smart_base = 13;
            engine.smart_jitter_pct = 12;
            (void)engine.is_running();
            (void)engine._pick_next_interval();
            engine.trigger_key_once("t");
            ++tests;
        }
    });
    const bool fired = wait_for_actions(2);
    done = true;
    gui.join();
    ASSERT_TRUE(fired);
    stop_and_wait();
    EXPECT_GE(engine._presses(), 2);
    EXPECT_GT(tests.load(), 10);
    std::size_t a = 0, t = 0;
    for (const auto& k : kb->pressed()) (k == "a" ? a : t) += 1;
    EXPECT_EQ(a, static_cast<std::size_t>(engine._presses()));
    EXPECT_EQ(t, static_cast<std::size_t>(tests.load()));
}

}  // namespace
