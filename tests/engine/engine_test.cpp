// The engine driven through its public operations with a recording keyboard.
// Runs go in virtual time (tests/support/virtual_clock.hpp) wherever the
// test is about the engine's schedule: every wait ends exactly when due, so
// due times are checked to the microsecond and a minute's run takes
// milliseconds. The tests about threads, the process's time of day and the
// way out in the middle of a hold run on the real clock.

#include "base/local_time.hpp"
#include "engine_test_support.hpp"
#include "support/fake_keyboard.hpp"
#include "support/virtual_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <stdexcept>

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace std::chrono_literals;
using morvane::IntervalMode;
using morvane::KeyboardError;
using morvane::KeyboardFacility;
using morvane::KeyMode;
using morvane::MorvaneEngine;
using morvane::RunSettings;
using morvane::testing::describe;
using morvane::testing::eventually;
using morvane::testing::FakeKeyboard;
using morvane::testing::Gate;
using morvane::testing::KeyEvent;
using morvane::testing::Recorder;
using morvane::testing::Report;
using morvane::testing::ScriptedRandom;
using morvane::testing::VirtualClock;

namespace {

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Virtual times are exact but for the rounding of seconds to nanoseconds.
constexpr double kExact = 1e-6;

// The engine's own clock: time() may lag it by a tick, and then a banner
// stamped just after a second began seems older than the test.
std::string clock_now() {
    const std::tm tm = morvane::local_tm(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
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

bool is_action_line(const std::string& message) {
    return message.rfind("Pressed ", 0) == 0 || message.rfind("Held ", 0) == 0 ||
           message.rfind("Key action error: ", 0) == 0 || message.find("' not delivered: ") != std::string::npos;
}

std::vector<std::int64_t> stats_field(const std::vector<Report>& rs, std::int64_t Report::*field) {
    std::vector<std::int64_t> out;
    for (const auto& r : rs)
        if (r.kind == Report::Stats) out.push_back(r.*field);
    return out;
}

RunSettings keys_every(std::vector<std::string> keys, std::int64_t seconds) {
    RunSettings s;
    s.keys = std::move(keys);
    s.interval_fixed = seconds;
    return s;
}

// One engine with its recorder and keyboard; in virtual time unless given
// the real clock.
struct Rig {
    Recorder rec;
    std::shared_ptr<FakeKeyboard> kb = std::make_shared<FakeKeyboard>();
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<ScriptedRandom> random = std::make_shared<ScriptedRandom>();
    std::unique_ptr<MorvaneEngine> engine;
    std::atomic<std::size_t> actions{0};

    explicit Rig(bool real_time = false) {
        if (!real_time) kb->set_clock(clock);
        engine = real_time ? std::make_unique<MorvaneEngine>(rec.log_fn(), rec.status_fn(), rec.stats_fn(),
                                                             KeyboardFacility{kb, {}})
                           : std::make_unique<MorvaneEngine>(rec.log_fn(), rec.status_fn(), rec.stats_fn(),
                                                             KeyboardFacility{kb, {}}, clock, random);
    }
    ~Rig() { engine.reset(); }  // cuts the callbacks before the recorder goes

    // The worker stops itself after its n-th key action (its line is the
    // last before the statistics and the closing steps); `then` runs at each
    // action line first, on the worker.
    void stop_after_actions(std::size_t n, std::function<void(std::size_t)> then = {}) {
        rec.hook = [this, e = engine.get(), n, then](const Report& r) {
            if (r.kind != Report::Log || !is_action_line(Recorder::message_of(r.text))) return;
            const std::size_t k = ++actions;
            if (then) then(k);
            if (k == n) e->stop();
        };
    }
    // Starts, and waits for the run to have ended.
    void run(const RunSettings& s) {
        engine->start(s);
        ASSERT_TRUE(rec.wait_for_stopped());
        ASSERT_TRUE(eventually([&] { return !engine->is_running(); }));
    }
    void stop_and_wait() {
        engine->stop();
        ASSERT_TRUE(rec.wait_for_stopped());
        ASSERT_TRUE(eventually([&] { return !engine->is_running(); }));
    }
    bool wait_for_actions(std::size_t n) {
        return rec.wait_until([&](const auto& rs) {
            std::size_t k = 0;
            for (const auto& m : log_messages(rs)) k += is_action_line(m);
            return k >= n;
        });
    }
    std::size_t count_prefixed(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& m : log_messages(rec.all()))
            if (m.rfind(prefix, 0) == 0) ++n;
        return n;
    }
};

// The worker is held inside its RUNNING report until stop() has been called,
// so the stop flag is set before its first pass, while the stop key is down:
// the banner is still logged, the flag wins over the key, nothing fires. On
// the real clock: the lines carry the process's time of day.
TEST(EngineBanner, ThenStopBeforeFirstPass) {
    struct Case {
        const char* name;
        RunSettings settings;
        std::vector<std::string> banner;
    };
    RunSettings hold;
    hold.keys = {"a", "space", "f1"};
    hold.stop_key = "\xC3\xA9";  // é
    hold.key_mode = KeyMode::hold;
    hold.hold_duration_ms = 300;
    hold.hold_jitter_pct = 20;
    hold.interval_mode = IntervalMode::smart;
    RunSettings random;
    random.interval_mode = IntervalMode::random;
    const std::vector<Case> cases = {
        {"defaults", RunSettings{},
         {"log success: Engine started", "log warning: Stop key: F12", "log highlight: Keys: e",
          "log highlight: Key mode: press", "log highlight: Interval mode: fixed"}},
        {"hold, smart, a stop key with a capital", hold,
         {"log success: Engine started", "log warning: Stop key: \xC3\x89", "log highlight: Keys: a, space, f1",
          "log highlight: Key mode: hold", "log info: Hold: 300ms \xC2\xB1 20%", "log highlight: Interval mode: smart"}},
        {"random", random,
         {"log success: Engine started", "log warning: Stop key: F12", "log highlight: Keys: e",
          "log highlight: Key mode: press", "log highlight: Interval mode: random"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(true);
        Gate gate;
        rig.rec.hook = [&](const Report& rep) {
            if (rep.kind == Report::Status && rep.text == "RUNNING") gate.wait();
        };
        rig.kb->set_down(c.settings.stop_key, true);
        const std::string before = clock_now();
        rig.engine->start(c.settings);
        EXPECT_TRUE(rig.engine->is_running());
        rig.engine->stop();
        gate.open();
        ASSERT_TRUE(rig.rec.wait_for_stopped());
        ASSERT_TRUE(eventually([&] { return !rig.engine->is_running(); }));
        const std::string after = clock_now();

        std::vector<std::string> want = {"status: RUNNING"};
        want.insert(want.end(), c.banner.begin(), c.banner.end());
        want.insert(want.end(), kClosing.begin(), kClosing.end());
        const auto reports = rig.rec.all();
        expect_sequence(describe(reports), want);
        const Report& stats = reports[reports.size() - 2];
        EXPECT_EQ(stats.presses, 0);
        EXPECT_EQ(stats.runtime, 0);
        const std::string stamp = reports[1].text.substr(1, 8);
        EXPECT_TRUE(stamp == before || stamp == after) << reports[1].text << " (test began " << before << ", ended " << after << ")";
        EXPECT_TRUE(rig.kb->calls().empty());
        EXPECT_EQ(rig.kb->queries(), 0) << "the stop key was queried after the stop flag was set";
        EXPECT_EQ(rig.engine->settings(), c.settings);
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
        // Combinations, each part in capitals as the key alone would be.
        {"ctrl+shift+esc", "CTRL+SHIFT+ESC"},
        {"left ctrl+num +", "LEFT CTRL+NUM +"},
        {"ctrl+\xC3\x9F", "CTRL+SS"},
    };
    for (const auto& [stored, shown] : cases) {
        SCOPED_TRACE(stored);
        Rig rig;
        RunSettings s;
        s.stop_key = stored;
        rig.engine->start(s);
        rig.stop_and_wait();
        const auto msgs = log_messages(rig.rec.all());
        ASSERT_GT(msgs.size(), 1u);
        EXPECT_EQ(msgs[1], "Stop key: " + shown);
    }
}

TEST(EngineRun, CyclesKeysInOrderEachAFullIntervalAfterTheLast) {
    Rig rig;
    rig.stop_after_actions(4);
    rig.run(keys_every({"a", "b", "c"}, 7));

    const auto pressed = rig.kb->pressed();
    EXPECT_EQ(pressed, (std::vector<std::string>{"a", "b", "c", "a"}));
    const auto reports = rig.rec.all();
    const auto msgs = log_messages(reports);
    ASSERT_GT(msgs.size(), 8u);
    EXPECT_EQ(msgs[5], "Pressed 'a'  | next in ~7.0s");
    EXPECT_EQ(msgs[6], "Pressed 'b'  | next in ~7.0s");
    EXPECT_EQ(msgs[7], "Pressed 'c'  | next in ~7.0s");
    EXPECT_EQ(msgs[8], "Pressed 'a'  | next in ~7.0s");
    // The log's time of day is the clock's: the run began at 12:00:00 and
    // the first key went down 7 s later.
    for (const auto& r : reports)
        if (r.kind == Report::Log && Recorder::message_of(r.text) == "Pressed 'a'  | next in ~7.0s") {
            EXPECT_EQ(r.text, "[12:00:07] Pressed 'a'  | next in ~7.0s");
            break;
        }

    // The first key one full interval after the start; each a 30 ms tap;
    // from each key-up a full interval to the next key-down.
    const auto ev = rig.kb->events();
    ASSERT_EQ(ev.size(), 8u);
    EXPECT_NEAR(VirtualClock::seconds(ev[0].at), 7.0, kExact);
    for (std::size_t i = 0; i < ev.size(); i += 2) {
        ASSERT_TRUE(ev[i].down && !ev[i + 1].down && ev[i].key == ev[i + 1].key) << i;
        EXPECT_NEAR(seconds_between(ev[i].at, ev[i + 1].at), 0.030, kExact) << i;
        if (i + 2 < ev.size()) {
            EXPECT_NEAR(seconds_between(ev[i + 1].at, ev[i + 2].at), 7.0, kExact) << i;
        }
    }

    // Statistics follow every action, counting up, then once at the end;
    // the runtime counts from the start, the wait for the first key included.
    EXPECT_EQ(stats_field(reports, &Report::presses), (std::vector<std::int64_t>{1, 2, 3, 4, 4}));
    EXPECT_EQ(stats_field(reports, &Report::runtime), (std::vector<std::int64_t>{7, 14, 21, 28, 28}));
    EXPECT_EQ(rig.engine->presses(), 4);

    // A new run starts again at the first key, with a fresh counter.
    Recorder& rec = rig.rec;
    const std::size_t reports_before = reports.size();
    rig.actions = 0;
    rig.stop_after_actions(1);
    const auto start_of_second = rig.clock->now();
    rig.engine->start(keys_every({"a", "b", "c"}, 7));
    ASSERT_TRUE(rec.wait_until([&](const auto& rs) { return Recorder::count_logs(rs, "Engine stopped") == 2; }));
    ASSERT_TRUE(eventually([&] { return !rig.engine->is_running(); }));
    const auto after = rig.kb->pressed();
    ASSERT_EQ(after.size(), 5u);
    EXPECT_EQ(after[4], "a");
    const auto all = rec.all();
    const auto second = std::vector<Report>(all.begin() + static_cast<std::ptrdiff_t>(reports_before), all.end());
    EXPECT_EQ(stats_field(second, &Report::presses), (std::vector<std::int64_t>{1, 1}));
    EXPECT_NEAR(seconds_between(start_of_second, rig.kb->events()[8].at), 7.0, kExact);
}

// The worker wakes when a key is due instead of at its next 50 ms pass: the
// gap from one key-up to the next key-down is the drawn interval itself, to
// the microsecond, also when the interval is no multiple of 50 ms (a worker
// that always slept a whole pass would be up to 50 ms late there). The
// fractions place each draw between its bounds; the log line shows the wait
// to one decimal.
TEST(EngineRun, KeysStartWhenTheyAreDueNotAtTheNextPass) {
    struct Case {
        const char* name;
        RunSettings settings;
        double lo, hi;  // of every interval draw
        std::vector<double> fractions;
    };
    RunSettings fixed = keys_every({"a", "b"}, 1);
    RunSettings random = keys_every({"a", "b"}, 1);
    random.interval_mode = IntervalMode::random;
    random.interval_min = 10;
    random.interval_max = 18;
    RunSettings smart = keys_every({"a", "b"}, 1);
    smart.interval_mode = IntervalMode::smart;
    smart.smart_base = 13;
    smart.smart_jitter_pct = 12;
    RunSettings smart_held = smart;
    smart_held.key_mode = KeyMode::hold;
    smart_held.hold_duration_ms = 777;
    const std::vector<Case> cases = {
        {"fixed, whole seconds", fixed, 1, 1, {0.5}},
        {"random, fractions of a second", random, 10, 18, {0.123, 0.7771, 0.5, 0.0103, 0.9999}},
        {"smart, fractions of a second", smart, 11.44, 14.56, {0.3, 0.9137, 0.0421, 0.61, 0.25}},
        {"smart with holds", smart_held, 11.44, 14.56, {0.8123, 0.0777, 0.333, 0.5, 0.6}},
    };
    constexpr std::size_t kKeys = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.random->set(c.fractions);
        rig.stop_after_actions(kKeys);
        rig.run(c.settings);

        std::vector<double> intervals;  // in the order drawn: before the first key, then after each
        for (std::size_t i = 0; i <= kKeys; ++i)
            intervals.push_back(c.lo + c.fractions[i % c.fractions.size()] * (c.hi - c.lo));
        const double action = c.settings.key_mode == KeyMode::hold ? 0.777 : 0.030;

        const auto ev = rig.kb->events();
        ASSERT_EQ(ev.size(), 2 * kKeys);
        EXPECT_NEAR(VirtualClock::seconds(ev[0].at), intervals[0], kExact);
        for (std::size_t k = 0; k < kKeys; ++k) {
            EXPECT_NEAR(seconds_between(ev[2 * k].at, ev[2 * k + 1].at), action, kExact) << k;
            if (k + 1 < kKeys) {
                const double gap = seconds_between(ev[2 * k + 1].at, ev[2 * k + 2].at);
                EXPECT_NEAR(gap, intervals[k + 1], kExact)
                    << "key " << k + 2 << " came " << gap - intervals[k + 1] << " s after it was due";
            }
        }
        std::vector<std::string> lines;
        for (const auto& m : log_messages(rig.rec.all()))
            if (is_action_line(m)) lines.push_back(m);
        ASSERT_EQ(lines.size(), kKeys);
        for (std::size_t k = 0; k < kKeys; ++k) {
            char shown[32];
            std::snprintf(shown, sizeof shown, "%.1f", intervals[k + 1]);
            const std::string verb = c.settings.key_mode == KeyMode::hold ? "Held" : "Pressed";
            EXPECT_EQ(lines[k], verb + " '" + (k % 2 ? "b" : "a") + "'  | next in ~" + shown + "s");
        }
    }
}

// Setting the system's clock back an hour during a run changes the time of
// day in the log lines and nothing else: the keys come when due, and the
// runtime goes on counting up.
TEST(EngineRun, SettingTheWallClockBackDoesNotStallARun) {
    Rig rig;
    rig.clock->jump_wall_at(VirtualClock::origin() + 5s, -1h);
    rig.stop_after_actions(2);
    rig.run(keys_every({"e"}, 13));

    const auto ev = rig.kb->events();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_NEAR(VirtualClock::seconds(ev[0].at), 13.0, kExact);
    EXPECT_NEAR(VirtualClock::seconds(ev[2].at), 26.03, kExact);
    const auto reports = rig.rec.all();
    std::vector<std::string> pressed;
    for (const auto& r : reports)
        if (r.kind == Report::Log && Recorder::message_of(r.text).rfind("Pressed", 0) == 0) pressed.push_back(r.text);
    EXPECT_EQ(pressed, (std::vector<std::string>{"[11:00:13] Pressed 'e'  | next in ~13.0s",
                                                 "[11:00:26] Pressed 'e'  | next in ~13.0s"}));
    EXPECT_EQ(stats_field(reports, &Report::runtime), (std::vector<std::int64_t>{13, 26, 26}));
    EXPECT_GE(rig.engine->runtime_seconds(), 26);
}

// An interval or hold too long for the clock's range saturates: it never
// wraps round to a time that has passed.
TEST(EngineRun, AnIntervalBeyondTheClocksRangeNeverComes) {
    Rig rig;
    rig.engine->start(keys_every({"e"}, std::numeric_limits<std::int64_t>::max()));
    ASSERT_TRUE(eventually([&] { return rig.clock->sleeps() > 2000; }));
    rig.stop_and_wait();
    EXPECT_TRUE(rig.kb->calls().empty());
    EXPECT_GT(rig.kb->queries(), 2000);
}

TEST(EngineRun, FailedKeyActionIsLoggedAndTheRunGoesOn) {
    Rig rig;
    rig.kb->reject("bad");
    rig.stop_after_actions(3);
    rig.run(keys_every({"a", "bad", "c"}, 1));

    std::vector<std::string> actions;
    for (const auto& d : describe(rig.rec.all()))
        if (d.rfind("log info: P", 0) == 0 || d.rfind("log error: ", 0) == 0 || d.rfind("stats: ", 0) == 0)
            actions.push_back(d);
    EXPECT_EQ(actions, (std::vector<std::string>{"log info: Pressed 'a'  | next in ~1.0s", "stats: 1",
                                                 "log error: Key action error: Unknown key name: 'bad'", "stats: 1",
                                                 "log info: Pressed 'c'  | next in ~1.0s", "stats: 2", "stats: 2"}));
    // The failed key-down is not followed by a key-up, and the next key
    // comes a full interval after the failed attempt.
    std::size_t bad_calls = 0;
    for (const auto& c : rig.kb->calls())
        if (c.key == "bad") {
            ++bad_calls;
            EXPECT_TRUE(c.down);
        }
    EXPECT_EQ(bad_calls, 1u);
    const auto calls = rig.kb->calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_NEAR(seconds_between(calls[2].at, calls[3].at), 1.0, kExact);
}

// A key the system would not deliver is neither a press nor an error: a
// warning, a count of its own, and the run goes on.
TEST(EngineRun, UndeliveredKeysAreWarnedCountedApartAndTheRunGoesOn) {
    Rig rig;
    rig.kb->set_undeliverable("no X11 window has the keyboard focus");
    rig.stop_after_actions(3, [&](std::size_t k) {
        if (k == 2) rig.kb->set_undeliverable("");
    });
    rig.run(keys_every({"a", "b"}, 1));

    std::vector<std::string> actions;
    for (const auto& d : describe(rig.rec.all()))
        if (d.rfind("log info: P", 0) == 0 || d.rfind("log warning: Key", 0) == 0 || d.rfind("stats: ", 0) == 0)
            actions.push_back(d);
    EXPECT_EQ(actions, (std::vector<std::string>{"log warning: Key 'a' not delivered: no X11 window has the keyboard focus",
                                                 "stats: 0",
                                                 "log warning: Key 'b' not delivered: no X11 window has the keyboard focus",
                                                 "stats: 0", "log info: Pressed 'a'  | next in ~1.0s", "stats: 1",
                                                 "stats: 1"}));
    EXPECT_EQ(rig.engine->not_delivered(), 2);
    EXPECT_EQ(rig.engine->presses(), 1);
    EXPECT_EQ(rig.kb->pressed(), (std::vector<std::string>{"a"}));
    // A new run counts from nothing.
    rig.kb->set_undeliverable("x");
    rig.rec.hook = {};
    rig.engine->start(keys_every({"a"}, 999999));
    EXPECT_EQ(rig.engine->not_delivered(), 0);
    rig.stop_and_wait();
}

// Once the way in is gone nothing can arrive: the run ends at its first key
// with one line that says so, every key is let go, and START refuses after.
TEST(EngineRun, ALostWayInEndsTheRunAtOnceAndReleasesEverything) {
    Rig rig;
    int releases_before = 0;
    rig.stop_after_actions(0, [&](std::size_t k) {
        if (k == 1) {
            releases_before = rig.kb->release_all_calls();
            rig.kb->lose("the connection to the compositor was lost (Broken pipe).");
        }
    });
    rig.run(keys_every({"a", "b"}, 1));
    const std::string line =
        "log error: Keys cannot be sent any more: the connection to the compositor was lost (Broken pipe). Restart "
        "Morvane to send keys again.";
    expect_sequence(tail_from(rig.rec.all(), line), {line, "status: STOPPED", "stats: ", "log info: Engine stopped"});
    EXPECT_GT(rig.kb->release_all_calls(), releases_before);
    EXPECT_TRUE(rig.kb->held().empty());
    EXPECT_EQ(rig.kb->pressed(), (std::vector<std::string>{"a"}));
    try {
        rig.engine->start(RunSettings{});
        ADD_FAILURE() << "start did not refuse";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Restart Morvane"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(rig.engine->is_running());
}

TEST(EngineRun, StopKeyEndsTheRun) {
    Rig rig;
    rig.engine->start(keys_every({"e"}, 999999));
    ASSERT_TRUE(rig.rec.wait_for_log("Interval mode: fixed"));
    ASSERT_TRUE(eventually([&] { return rig.kb->queries() > 0; }));
    rig.kb->set_down("f12", true);
    ASSERT_TRUE(rig.rec.wait_for_stopped());
    ASSERT_TRUE(eventually([&] { return !rig.engine->is_running(); }));
    expect_sequence(tail_from(rig.rec.all(), "log warning: Stop key 'f12' detected"),
                    {"log warning: Stop key 'f12' detected", "status: STOPPED", "stats: ", "log info: Engine stopped"});
    EXPECT_TRUE(rig.kb->calls().empty());
}

TEST(EngineRun, RejectedStopKeyCrashesTheRunAndTheEngineCanStartAgain) {
    Rig rig;
    RunSettings s;
    s.stop_key = "f11";
    rig.kb->reject("f11");
    rig.run(s);
    expect_sequence(tail_from(rig.rec.all(), "log error: Engine crashed: Unknown key name: 'f11'"),
                    {"log error: Engine crashed: Unknown key name: 'f11'", "status: STOPPED", "stats: ",
                     "log info: Engine stopped"});

    rig.engine->start(RunSettings{});
    ASSERT_TRUE(eventually([&] { return rig.kb->queries() > 0; }));
    EXPECT_TRUE(rig.engine->is_running());
    rig.stop_and_wait();
    EXPECT_EQ(Recorder::count_logs(rig.rec.all(), "Engine started"), 2u);
}

// A second start while a run lasts only warns, on the calling thread: the
// run goes on with the settings it was started with, even when the new ones
// could not start a run at all.
TEST(EngineRun, StartWhileRunningOnlyWarns) {
    Rig rig;
    const RunSettings first = keys_every({"a"}, 999999);
    rig.engine->start(first);
    ASSERT_TRUE(rig.rec.wait_for_log("Interval mode: fixed"));
    // Some virtual minutes on, so that a runtime begun anew would show.
    ASSERT_TRUE(eventually([&] { return rig.clock->sleeps() > 2000; }));

    RunSettings empty = first;
    empty.keys.clear();
    RunSettings other = keys_every({"z"}, 1);
    other.key_mode = KeyMode::hold;
    for (const RunSettings& s : {empty, other}) {
        EXPECT_NO_THROW(rig.engine->start(s));
        const auto reports = rig.rec.all();
        const Report& last = reports.back();
        EXPECT_EQ(describe(last), "log warning: Engine already running");
        EXPECT_EQ(last.thread, std::this_thread::get_id());
        EXPECT_EQ(rig.engine->settings(), first);
        EXPECT_TRUE(rig.engine->is_running());
        EXPECT_EQ(Recorder::count_logs(reports, "Engine started"), 1u);
    }
    // The run began at the clock's origin, and its runtime still counts from there.
    const auto before = static_cast<std::int64_t>(VirtualClock::seconds(rig.clock->now()));
    const std::int64_t runtime = rig.engine->runtime_seconds();
    const auto after = static_cast<std::int64_t>(VirtualClock::seconds(rig.clock->now()));
    EXPECT_GE(before, 100);
    EXPECT_GE(runtime, before) << "a refused start began the runtime anew";
    EXPECT_LE(runtime, after);
    rig.stop_and_wait();
    EXPECT_TRUE(rig.kb->calls().empty());
}

// A press limit ends the run right after the press that reaches it, with a
// line at success and the closing steps; key actions that did not press a
// key do not count.
TEST(EngineLimits, PressLimitEndsTheRunAfterItsLastPress) {
    struct Case {
        const char* name;
        std::vector<std::string> keys;
        std::int64_t limit;
        std::vector<std::string> pressed;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"three", {"e"}, 3, {"e", "e", "e"}, "Run limit reached: 3 presses"},
        {"one", {"e"}, 1, {"e"}, "Run limit reached: 1 press"},
        {"a failed action is no press", {"a", "bad", "c"}, 3, {"a", "c", "a"}, "Run limit reached: 3 presses"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.kb->reject("bad");
        RunSettings s = keys_every(c.keys, 5);
        s.max_presses = c.limit;
        rig.run(s);
        EXPECT_EQ(rig.kb->pressed(), c.pressed);
        const std::string last = "log info: Pressed '" + c.pressed.back() + "'  | next in ~5.0s";
        const auto reports = rig.rec.all();
        const auto all = describe(reports);
        const auto at = std::find(all.rbegin(), all.rend(), last);
        ASSERT_NE(at, all.rend()) << ::testing::PrintToString(all);
        expect_sequence(std::vector<std::string>(at.base() - 1, all.end()),
                        {last, "stats: ", std::string("log success: ") + c.line, "status: STOPPED",
                         "stats: ", "log info: Engine stopped"});
        EXPECT_EQ(stats_field(reports, &Report::presses).back(), c.limit);
        EXPECT_EQ(rig.engine->presses(), c.limit);
    }
}

// A runtime limit ends the run at its time, to the microsecond in virtual
// time, counted from the start as the statistics count; a key action under
// way at that moment is finished first, and a key due at that very moment
// does not come.
TEST(EngineLimits, RuntimeLimitEndsTheRunAtItsTime) {
    struct Case {
        const char* name;
        std::int64_t interval, hold_ms, limit;
        double ends;  // seconds after the start
        std::size_t presses;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"between keys", 7, 0, 300, 300.0, 42, "Run limit reached: 0:05:00"},
        {"a key due at the limit", 10, 1000, 21, 21.0, 1, "Run limit reached: 0:00:21"},
        {"during a hold", 10, 5000, 12, 15.0, 1, "Run limit reached: 0:00:12"},
        {"hours", 3600, 0, 7325, 7325.0, 2, "Run limit reached: 2:02:05"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        std::atomic<double> logged_at{-1};
        rig.rec.hook = [&](const Report& r) {
            if (r.kind == Report::Log && Recorder::message_of(r.text).rfind("Run limit reached", 0) == 0)
                logged_at = VirtualClock::seconds(rig.clock->now());
        };
        RunSettings s = keys_every({"e"}, c.interval);
        if (c.hold_ms) {
            s.key_mode = KeyMode::hold;
            s.hold_duration_ms = c.hold_ms;
        }
        s.max_runtime_seconds = c.limit;
        rig.run(s);
        EXPECT_NEAR(logged_at.load(), c.ends, kExact);
        EXPECT_EQ(rig.kb->pressed().size(), c.presses);
        const auto ev = rig.kb->events();
        ASSERT_FALSE(ev.empty());
        EXPECT_LE(VirtualClock::seconds(ev.back().at), c.ends + kExact);
        expect_sequence(
            tail_from(rig.rec.all(), std::string("log success: ") + c.line),
            {std::string("log success: ") + c.line, "status: STOPPED", "stats: ", "log info: Engine stopped"});
        EXPECT_EQ(stats_field(rig.rec.all(), &Report::runtime).back(), static_cast<std::int64_t>(c.ends));
    }
}

// Limits of 0 (and below, which the form never stores) are none.
TEST(EngineLimits, ZeroOrBelowIsNoLimit) {
    Rig rig;
    RunSettings s = keys_every({"e"}, 1);
    s.max_presses = -1;
    s.max_runtime_seconds = 0;
    rig.stop_after_actions(5);
    rig.run(s);
    EXPECT_EQ(rig.kb->pressed().size(), 5u);
    EXPECT_EQ(rig.count_prefixed("Run limit reached"), 0u);
}

// While a run lasts its stop key is taken from the window in front, and its
// key-down stops the run without waiting for the run's look at the key
// state (which never sees this one, too short); the start key is followed
// again once the run has ended. Let through, the stop key is followed but
// not taken, and its key-down stops the run all the same.
TEST(EngineGlobalKeys, TakenStopKeyStopsTheRunOnItsKeyDown) {
    Rig rig(true);
    rig.engine->set_start_key("f11", [] {});
    using morvane::GlobalKey;
    EXPECT_EQ(rig.kb->followed(), (std::vector<GlobalKey>{{"f11", true, GlobalKey::Role::start}}));
    RunSettings s = keys_every({"e"}, 999999);
    s.start_key = "f11";
    rig.engine->start(s);
    ASSERT_TRUE(eventually([&] {
        return rig.kb->followed() == std::vector<GlobalKey>{{"f12", true, GlobalKey::Role::stop}};
    }));
    ASSERT_TRUE(rig.kb->key_down("f12"));
    ASSERT_TRUE(eventually([&] { return !rig.engine->is_running(); }, 5s));
    expect_sequence(tail_from(rig.rec.all(), "log warning: Stop key 'f12' detected"),
                    {"log warning: Stop key 'f12' detected", "status: STOPPED", "stats: ", "log info: Engine stopped"});
    EXPECT_EQ(rig.kb->followed(), (std::vector<GlobalKey>{{"f11", true, GlobalKey::Role::start}}));
    EXPECT_EQ(rig.count_prefixed("Stop key F12 is not kept"), 0u);

    s.pass_stop_key = true;
    rig.engine->start(s);
    ASSERT_TRUE(eventually([&] {
        return rig.kb->followed() == std::vector<GlobalKey>{{"f12", false, GlobalKey::Role::stop}};
    }));
    ASSERT_TRUE(rig.kb->key_down("f12"));
    ASSERT_TRUE(rig.rec.wait_until([](const auto& rs) { return Recorder::count_logs(rs, "Engine stopped") == 2; }));
    EXPECT_EQ(Recorder::count_logs(rig.rec.all(), "Stop key 'f12' detected"), 2u);
    EXPECT_EQ(rig.count_prefixed("Stop key F12 is not kept"), 0u) << "said of a key the user lets through";
}

// A stop key held since before the run (the start key that is the stop key
// too, still down from starting the run) stops it only once let go of and
// pressed again.
TEST(EngineGlobalKeys, AStopKeyHeldSinceBeforeTheRunStopsItOnlyWhenPressedAgain) {
    Rig rig;
    rig.kb->set_down("f12", true);
    rig.stop_after_actions(0, [&](std::size_t k) {
        if (k == 2) rig.kb->set_down("f12", false);
        if (k == 3) rig.kb->set_down("f12", true);
    });
    rig.run(keys_every({"e"}, 1));
    EXPECT_EQ(rig.kb->pressed().size(), 3u);
    EXPECT_EQ(Recorder::count_logs(rig.rec.all(), "Stop key 'f12' detected"), 1u);
}

// A stop key that another program has taken reaches the window in front:
// the log says so at the start of each run. Still followed, its key-down
// stops the run; where the keyboard cannot follow it either, the run falls
// back to its look at the key state every 50 ms, and says that too.
TEST(EngineGlobalKeys, StopKeyThatCannotBeTakenIsSaidSoAndStillStopsTheRun) {
    const struct {
        bool followed;
        const char* line;
    } cases[] = {
        {true, "Stop key F12 is not kept from the window in front: another program has taken it."},
        {false,
         "Stop key F12 is not kept from the window in front: another program has taken it. The run looks at it "
         "every 50 ms instead."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Rig rig(true);
        rig.kb->refuse_take("f12", "another program has taken it", c.followed);
        rig.engine->start(keys_every({"e"}, 999999));
        ASSERT_TRUE(rig.rec.wait_for_log(c.line));
        if (c.followed) {
            EXPECT_TRUE(rig.kb->key_down("f12"));
        } else {
            EXPECT_TRUE(rig.kb->key_down("f12"));
            std::this_thread::sleep_for(150ms);
            EXPECT_TRUE(rig.engine->is_running()) << "a key-down the keyboard does not follow stopped the run";
            rig.kb->set_down("f12", true);
        }
        ASSERT_TRUE(rig.rec.wait_for_stopped());
        const auto msgs = log_messages(rig.rec.all());
        const auto at = std::find(msgs.begin(), msgs.end(), c.line);
        ASSERT_NE(at, msgs.end());
        EXPECT_EQ(at - msgs.begin(), 5) << "not right after the banner";
    }
}

// With its stop key followed by a keyboard that tells of a lost way in, the
// worker sleeps from one key to the next: two waits a key (the tap's and
// the pause), not one every 50 ms. Without either, it looks at the key
// state every 50 ms, a hundred times between keys 5 s apart.
TEST(EngineGlobalKeys, AFollowedStopKeyLetsTheWorkerSleepUntilItsNextKey) {
    const struct {
        const char* name;
        bool followed, tells_of_loss;
        bool sleeps_through;
    } cases[] = {
        {"followed, tells of loss", true, true, true},
        {"followed, silent on loss", true, false, false},
        {"not followed", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (!c.followed) rig.kb->refuse_take("f12", "another program has taken it", false);
        rig.kb->set_tells_of_loss(c.tells_of_loss);
        rig.stop_after_actions(4);
        rig.run(keys_every({"e"}, 5));
        EXPECT_EQ(rig.kb->pressed().size(), 4u);
        if (c.sleeps_through)
            EXPECT_LE(rig.clock->sleeps(), 10);
        else
            EXPECT_GE(rig.clock->sleeps(), 4 * 99);
    }
}

// The keyboard can follow keys no more: a run sleeping until its next key
// wakes at once. Where the way in went with it, the run ends with its error
// line; where only what followed the keys went, the run goes on, looking at
// the key state every 50 ms, and its stop key still stops it there.
TEST(EngineGlobalKeys, TheEndOfFollowingWakesTheRun) {
    {
        Rig rig(true);
        rig.engine->start(keys_every({"e"}, 999999));
        ASSERT_TRUE(rig.rec.wait_for_log("Interval mode: fixed"));
        ASSERT_TRUE(eventually([&] { return !rig.kb->followed().empty(); }));
        rig.kb->lose("the X server went away.");
        // The worker's pause is 10 s here: the run ends well before.
        ASSERT_TRUE(eventually([&] { return !rig.engine->is_running(); }, 5s));
        EXPECT_EQ(rig.count_prefixed("Keys cannot be sent any more: the X server went away"), 1u);
    }
    {
        Rig rig;
        rig.stop_after_actions(0, [&](std::size_t k) {
            if (k == 1) rig.kb->end_following();
            if (k == 3) rig.kb->set_down("f12", true);
        });
        rig.run(keys_every({"e"}, 5));
        EXPECT_EQ(rig.kb->pressed().size(), 3u) << "keys stopped coming at their times";
        EXPECT_EQ(Recorder::count_logs(rig.rec.all(), "Stop key 'f12' detected"), 1u);
        EXPECT_GE(rig.clock->sleeps(), 2 * 99) << "no look every 50 ms after the end";
    }
}

// The start key starts a run (here the callback starts it as the window's
// START does) only while none lasts; as the stop key too, it toggles. Each
// change of the start key is followed at once.
TEST(EngineGlobalKeys, StartKeyStartsWhileStoppedAndTogglesAsTheStopKey) {
    Rig rig(true);
    RunSettings s = keys_every({"e"}, 999999);
    s.start_key = "f11";
    std::atomic<int> presses{0};
    rig.engine->set_start_key("f11", [&] {
        ++presses;
        rig.engine->start(s);
    });
    ASSERT_TRUE(rig.kb->key_down("f11"));
    EXPECT_EQ(presses.load(), 1);
    ASSERT_TRUE(rig.rec.wait_for_log("Interval mode: fixed"));
    EXPECT_TRUE(rig.engine->is_running());
    ASSERT_TRUE(eventually([&] { return !rig.kb->followed().empty() && rig.kb->followed()[0].name == "f12"; }));
    EXPECT_FALSE(rig.kb->key_down("f11")) << "the start key is followed during a run";
    rig.stop_and_wait();
    EXPECT_EQ(rig.kb->followed(), (std::vector<morvane::GlobalKey>{{"f11", true, morvane::GlobalKey::Role::start}}))
        << "not followed again after the run";

    // The same key as the stop key: down while stopped starts, down while
    // running stops.
    s.start_key = "f12";
    rig.engine->set_start_key("f12", [&] {
        ++presses;
        rig.engine->start(s);
    });
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(rig.kb->key_down("f12"));
        ASSERT_TRUE(rig.rec.wait_until(
            [&](const auto& rs) { return Recorder::count_logs(rs, "Engine started") == std::size_t(1 + round); }));
        ASSERT_TRUE(eventually([&] { return !rig.kb->followed().empty() && rig.engine->is_running(); }));
        ASSERT_TRUE(rig.kb->key_down("f12"));
        ASSERT_TRUE(eventually([&] { return !rig.engine->is_running(); }, 5s));
    }
    EXPECT_EQ(presses.load(), 3);
    EXPECT_EQ(Recorder::count_logs(rig.rec.all(), "Stop key 'f12' detected"), 2u);

    // None: nothing followed while stopped.
    rig.engine->set_start_key("", {});
    EXPECT_TRUE(rig.kb->followed().empty());
}

// What the keyboard could not do with the start key is logged once, not
// again after every run; shutting down lets go of it.
TEST(EngineGlobalKeys, StartKeyTroublesAreLoggedOnceAndShutdownLetsGo) {
    struct Case {
        const char* name;
        bool followed;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"followed, not taken", true,
         "Start key F11 is not kept from the window in front: another program has taken it; Morvane polls it."},
        {"not followed", false, "Start key F11 cannot be followed: another program has taken it; Morvane polls it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(true);
        rig.kb->refuse_take("f11", "another program has taken it; Morvane polls it", c.followed);
        std::atomic<int> presses{0};
        rig.engine->set_start_key("f11", [&] { ++presses; });
        RunSettings s = keys_every({"e"}, 999999);
        s.start_key = "f11";
        rig.engine->start(s);
        rig.stop_and_wait();
        EXPECT_EQ(Recorder::count_logs(rig.rec.all(), c.line), 1u);
        EXPECT_EQ(rig.kb->key_down("f11"), true);
        EXPECT_EQ(presses.load(), 1);

        const int calls = rig.kb->follow_calls();
        rig.engine->shutdown();
        EXPECT_EQ(rig.kb->follow_calls(), calls + 1);
        EXPECT_TRUE(rig.kb->followed().empty());
        rig.engine->set_start_key("f11", [&] { ++presses; });
        EXPECT_TRUE(rig.kb->followed().empty()) << "followed after shutdown";
    }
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
                        c.facility ? KeyboardFacility{fake, {}} : KeyboardFacility{nullptr, "no X display, run it in X11"},
                        std::make_shared<VirtualClock>());
        RunSettings s;
        s.keys = c.keys;
        s.key_mode = KeyMode::hold;
        try {
            e.start(s);
            ADD_FAILURE() << "start did not fail";
        } catch (const std::invalid_argument& ex) {
            EXPECT_TRUE(c.invalid_argument);
            EXPECT_EQ(std::string(ex.what()), c.error);
        } catch (const std::runtime_error& ex) {
            EXPECT_FALSE(c.invalid_argument);
            EXPECT_EQ(std::string(ex.what()), c.error);
        }
        EXPECT_FALSE(e.is_running());
        EXPECT_EQ(e.settings(), RunSettings{});
        EXPECT_EQ(e.runtime_seconds(), 0);
        EXPECT_EQ(e.presses(), 0);
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(r.all().empty());
    }
}

TEST(EngineKeyAction, AbsentFacilityFailsAndSendsNothing) {
    MorvaneEngine e({}, {}, {}, KeyboardFacility{nullptr, "no X display"});
    try {
        e.trigger_key_once("a", RunSettings{});
        ADD_FAILURE() << "trigger_key_once did not fail";
    } catch (const std::exception& ex) {
        EXPECT_EQ(std::string(ex.what()), "Keyboard dependency missing: no X display");
    }
}

// TEST's key action: a tap or a hold as the settings it is given say, the
// hold drawn before its key goes down.
TEST(EngineKeyAction, TapsOrHoldsAsItsSettingsSay) {
    struct Case {
        const char* name;
        KeyMode mode;
        std::int64_t hold_ms, jitter;
        double fraction;
        double held;
    };
    const std::vector<Case> cases = {
        {"press taps 30 ms, whatever the hold", KeyMode::press, 5000, 50, 0.5, 0.030},
        {"hold", KeyMode::hold, 150, 0, 0.5, 0.150},
        {"the smallest hold is 1 ms", KeyMode::hold, 0, 0, 0.5, 0.001},
        {"hold with a spread", KeyMode::hold, 300, 20, 0.75, 0.330},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.random->set({c.fraction});
        RunSettings s;
        s.key_mode = c.mode;
        s.hold_duration_ms = c.hold_ms;
        s.hold_jitter_pct = c.jitter;
        rig.engine->trigger_key_once("space", s);
        const auto ev = rig.kb->events();
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_TRUE(ev[0].down && ev[0].key == "space");
        EXPECT_TRUE(!ev[1].down && ev[1].key == "space");
        EXPECT_NEAR(seconds_between(ev[0].at, ev[1].at), c.held, kExact);
        EXPECT_EQ(rig.random->draws(), c.mode == KeyMode::hold && c.jitter > 0 ? 1u : 0u);
    }

    // A rejected key fails with the keyboard's error, and no key-up follows.
    Rig rig;
    rig.kb->reject("zz");
    try {
        rig.engine->trigger_key_once("zz", RunSettings{});
        ADD_FAILURE() << "trigger_key_once did not fail";
    } catch (const KeyboardError& ex) {
        EXPECT_EQ(std::string(ex.what()), "Unknown key name: 'zz'");
    }
    const auto calls = rig.kb->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].down);
}

// A combination goes down in order and up in reverse, the tap's 30 ms (or
// the hold) between the key's own down and up, and every key that went
// down comes up again whatever fails.
TEST(EngineKeyAction, CombinationsPressInOrderAndReleaseInReverse) {
    struct Case {
        const char* name;
        std::string chord;
        KeyMode mode;
        std::vector<std::string> keys;  // as they go down
        double held;
    };
    const std::vector<Case> cases = {
        {"tap", "ctrl+c", KeyMode::press, {"ctrl", "c"}, 0.030},
        {"hold", "shift+a", KeyMode::hold, {"shift", "a"}, 0.500},
        {"three keys", "ctrl+shift+esc", KeyMode::press, {"ctrl", "shift", "esc"}, 0.030},
        {"as typed", "Left Ctrl + F5", KeyMode::press, {"Left Ctrl", "F5"}, 0.030},
        {"a name ending in +", "ctrl+num +", KeyMode::hold, {"ctrl", "num +"}, 0.500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        RunSettings s;
        s.key_mode = c.mode;
        s.hold_duration_ms = 500;
        rig.engine->trigger_key_once(c.chord, s);
        const auto ev = rig.kb->events();
        const std::size_t n = c.keys.size();
        ASSERT_EQ(ev.size(), 2 * n);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(ev[i].key, c.keys[i]);
            EXPECT_TRUE(ev[i].down);
            EXPECT_EQ(ev[2 * n - 1 - i].key, c.keys[i]);
            EXPECT_FALSE(ev[2 * n - 1 - i].down);
            // All go down at once, and all come up at once.
            EXPECT_NEAR(seconds_between(ev[0].at, ev[i].at), 0.0, kExact);
            EXPECT_NEAR(seconds_between(ev[0].at, ev[2 * n - 1 - i].at), c.held, kExact);
        }
        EXPECT_TRUE(rig.kb->held().empty());
    }

    struct Failure {
        const char* name;
        std::string chord;
        std::function<void(FakeKeyboard&)> setup;
        std::string error;
        std::vector<std::string> calls;  // "+key" down, "-key" up, as asked of the keyboard
        std::set<std::string> still_held;  // what the keyboard could not let go of
    };
    const std::vector<Failure> failures = {
        // The keys down before the failing one come up again; the failing
        // one gets no key-up.
        {"a key-down fails", "ctrl+shift+zz", [](FakeKeyboard& kb) { kb.reject("zz"); }, "Unknown key name: 'zz'",
         {"+ctrl", "+shift", "+zz", "-shift", "-ctrl"}, {}},
        // A key-up that fails leaves the others to come up all the same.
        {"a key-up fails", "ctrl+shift+c", [](FakeKeyboard& kb) { kb.reject_release("c"); },
         "Key 'c' cannot be released", {"+ctrl", "+shift", "+c", "-c", "-shift", "-ctrl"}, {"c"}},
        {"no combination", "a+b", [](FakeKeyboard&) {},
         "Key combination 'a+b': 'a' is not a modifier (only shift, ctrl, alt and win go before the last key)", {}, {}},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        Rig rig;
        f.setup(*rig.kb);
        try {
            rig.engine->trigger_key_once(f.chord, RunSettings{});
            ADD_FAILURE() << "trigger_key_once did not fail";
        } catch (const KeyboardError& e) {
            EXPECT_EQ(std::string(e.what()), f.error);
        }
        std::vector<std::string> calls;
        for (const auto& c : rig.kb->calls()) calls.push_back((c.down ? "+" : "-") + c.key);
        EXPECT_EQ(calls, f.calls);
        EXPECT_EQ(rig.kb->held(), f.still_held);
    }
}

// In a run a combination is one key of the list: logged as typed and
// counted once; one that is no combination fails as a key the keyboard
// rejects, and the run goes on.
TEST(EngineRun, CombinationsAreKeysOfTheList) {
    Rig rig;
    rig.stop_after_actions(3);
    rig.run(keys_every({"ctrl+c", "a+b", "shift+a"}, 1));
    std::vector<std::string> actions;
    for (const auto& m : log_messages(rig.rec.all()))
        if (is_action_line(m) || m.rfind("Keys: ", 0) == 0) actions.push_back(m);
    EXPECT_EQ(actions, (std::vector<std::string>{
                           "Keys: ctrl+c, a+b, shift+a", "Pressed 'ctrl+c'  | next in ~1.0s",
                           "Key action error: Key combination 'a+b': 'a' is not a modifier (only shift, ctrl, alt "
                           "and win go before the last key)",
                           "Pressed 'shift+a'  | next in ~1.0s"}));
    EXPECT_EQ(rig.engine->presses(), 2);
    EXPECT_EQ(rig.kb->pressed(), (std::vector<std::string>{"ctrl", "c", "shift", "a"}));
}

// A combination as the stop key ends the run once all its keys are down,
// not while only some are; one that is no combination ends the run at its
// first pass, as a stop key the keyboard rejects does.
TEST(EngineRun, CombinationStopKeyEndsTheRunWhenAllItsKeysAreDown) {
    Rig rig;
    RunSettings s = keys_every({"e"}, 999999);
    s.stop_key = "ctrl+shift+f12";
    rig.engine->start(s);
    ASSERT_TRUE(rig.rec.wait_for_log("Interval mode: fixed"));
    rig.kb->set_down("f12", true);
    rig.kb->set_down("ctrl", true);
    // Some hundred passes with two of its three keys down.
    const auto passes = rig.clock->sleeps();
    ASSERT_TRUE(eventually([&] { return rig.clock->sleeps() > passes + 200; }));
    EXPECT_TRUE(rig.engine->is_running());
    rig.kb->set_down("shift", true);
    ASSERT_TRUE(rig.rec.wait_for_stopped());
    expect_sequence(tail_from(rig.rec.all(), "log warning: Stop key 'ctrl+shift+f12' detected"),
                    {"log warning: Stop key 'ctrl+shift+f12' detected", "status: STOPPED", "stats: ",
                     "log info: Engine stopped"});
    EXPECT_EQ(log_messages(rig.rec.all())[1], "Stop key: CTRL+SHIFT+F12");

    Rig bad;
    RunSettings b;
    b.stop_key = "f12+ctrl";
    bad.run(b);
    const std::string crash =
        "log error: Engine crashed: Key combination 'f12+ctrl': 'f12' is not a modifier (only shift, ctrl, alt and "
        "win go before the last key)";
    expect_sequence(tail_from(bad.rec.all(), crash), {crash, "status: STOPPED", "stats: ", "log info: Engine stopped"});
}

// The keys a run could not press, asked of the engine's keyboard before it
// starts; nothing without one.
TEST(EngineStart, NamesTheKeysTheKeyboardCannotPress) {
    Rig rig;
    rig.kb->reject("zz");
    EXPECT_EQ(rig.engine->unpressable_keys({"e", "ctrl+zz", "ctrl+c"}),
              (std::vector<morvane::UnpressableKey>{{"ctrl+zz", "Unknown key name: 'zz'"}}));
    EXPECT_TRUE(rig.kb->calls().empty());
    MorvaneEngine absent({}, {}, {}, KeyboardFacility{nullptr, "no X display"});
    EXPECT_TRUE(absent.unpressable_keys({"zz", "a+b"}).empty());
}

// Each key mode does and logs its own action in a run.
TEST(EngineRun, EachKeyModeDoesAndLogsItsAction) {
    struct Case {
        KeyMode mode;
        const char* line;
        double held;
    };
    for (const Case& c : {Case{KeyMode::press, "Pressed", 0.030}, Case{KeyMode::hold, "Held", 0.250}}) {
        SCOPED_TRACE(c.line);
        Rig rig;
        RunSettings s = keys_every({"e"}, 1);
        s.key_mode = c.mode;
        s.hold_duration_ms = 250;
        rig.stop_after_actions(2);
        rig.run(s);
        const std::string mode(morvane::to_text(c.mode));
        EXPECT_EQ(log_messages(rig.rec.all())[3], "Key mode: " + mode);
        const std::string other = std::string(c.line) == "Held" ? "Pressed " : "Held ";
        EXPECT_EQ(rig.count_prefixed(other), 0u);
        EXPECT_EQ(rig.count_prefixed(std::string(c.line) + " 'e'  | next in ~1.0s"), 2u);
        const auto ev = rig.kb->events();
        ASSERT_EQ(ev.size(), 4u);
        EXPECT_NEAR(seconds_between(ev[0].at, ev[1].at), c.held, kExact);
        EXPECT_NEAR(seconds_between(ev[2].at, ev[3].at), c.held, kExact);
    }
}

// The runtime is whole seconds since the start, cut toward zero, reported
// after each key action; 59.9 s gives 59.
TEST(EngineRun, RuntimeIsWholeSecondsSinceStart) {
    struct Case {
        std::int64_t interval;
        std::int64_t hold_ms;
        std::int64_t want;  // after the key action, and at the close: the stop wakes the run at once
    };
    const std::vector<Case> cases = {{59, 900, 59}, {59, 999, 59}, {59, 1000, 60}, {1, 1, 1}, {3600, 200, 3600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.interval) + " s + " + std::to_string(c.hold_ms) + " ms");
        Rig rig;
        EXPECT_EQ(rig.engine->runtime_seconds(), 0);
        RunSettings s = keys_every({"e"}, c.interval);
        s.key_mode = KeyMode::hold;
        s.hold_duration_ms = c.hold_ms;
        rig.stop_after_actions(1);
        rig.run(s);
        const auto runtimes = stats_field(rig.rec.all(), &Report::runtime);
        ASSERT_EQ(runtimes.size(), 2u);
        EXPECT_EQ(runtimes[0], c.want);
        EXPECT_EQ(runtimes[1], c.want);
        EXPECT_GE(rig.engine->runtime_seconds(), c.want);
    }
}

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

TEST(EngineRun, IntervalInTheLogLineKeepsItsDecimalPointUnderAnyLocale) {
    CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma here, and localedef could not make one";
    Rig rig;
    rig.stop_after_actions(1);
    RunSettings s;
    s.interval_mode = IntervalMode::random;
    s.interval_min = 1;
    s.interval_max = 2;
    rig.run(s);
    const auto msgs = log_messages(rig.rec.all());
    ASSERT_GT(msgs.size(), 5u);
    EXPECT_EQ(msgs[5], "Pressed 'e'  | next in ~1.5s");
}

TEST(EngineShutdown, DuringAHoldReleasesTheKeyAndCutsTheCallbacks) {
    Rig rig(true);
    RunSettings s = keys_every({"a"}, 1);
    s.key_mode = KeyMode::hold;
    s.hold_duration_ms = 2500;
    rig.engine->start(s);
    ASSERT_TRUE(eventually([&] { return rig.kb->held().count("a") == 1; }));

    rig.engine->shutdown();
    const std::size_t reports = rig.rec.all().size();
    const std::size_t events = rig.kb->events().size();
    EXPECT_TRUE(rig.kb->held().empty());
    EXPECT_EQ(rig.kb->release_all_calls(), 1);
    EXPECT_TRUE(rig.engine->is_running()) << "the hold is still in progress";

    // After shutdown no key goes down, not even from TEST.
    EXPECT_THROW(rig.engine->trigger_key_once("b", s), std::exception);

    // The worker finishes its hold and ends without reporting anything.
    ASSERT_TRUE(eventually([&] { return !rig.engine->is_running(); }, 10s));
    EXPECT_EQ(rig.rec.all().size(), reports);
    for (std::size_t i = events; i < rig.kb->events().size(); ++i) EXPECT_FALSE(rig.kb->events()[i].down);
    EXPECT_THROW(rig.engine->start(s), std::runtime_error);
}

TEST(EngineShutdown, WaitsForACallbackInProgress) {
    Rig rig(true);
    std::atomic<bool> inside{false}, finished{false};
    rig.rec.hook = [&](const Report& r) {
        if (r.kind == Report::Status && r.text == "RUNNING") {
            inside = true;
            std::this_thread::sleep_for(300ms);
            finished = true;
        }
    };
    rig.engine->start(RunSettings{});
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    rig.engine->shutdown();
    EXPECT_TRUE(finished.load()) << "shutdown returned while a callback was still running";
    const std::size_t reported = rig.rec.all().size();
    ASSERT_TRUE(eventually([&] { return !rig.engine->is_running(); }));
    EXPECT_EQ(rig.rec.all().size(), reported) << "a callback ran after shutdown returned";
}

// TEST, refused starts and the figures read from a second thread while the
// worker runs on the real clock: every access is safe (this is what the
// TSan build checks), and the run keeps its own settings.
TEST(EngineThreads, TestAndStartsFromAnotherThreadDuringARun) {
    Rig rig(true);
    const RunSettings run = keys_every({"a"}, 1);
    rig.engine->start(run);
    std::atomic<bool> done{false};
    std::atomic<int> tests{0};
    std::thread gui([&] {
        RunSettings held = keys_every({"t"}, 5);
        held.key_mode = KeyMode::hold;
        held.hold_duration_ms = 5;
        while (!done) {
            rig.engine->start(held);
            (void)rig.engine->is_running();
            (void)rig.engine->settings();
            (void)rig.engine->presses();
            (void)rig.engine->runtime_seconds();
            (void)rig.engine->not_delivered();
            rig.engine->trigger_key_once("t", held);
            ++tests;
        }
    });
    const bool fired = rig.wait_for_actions(2);
    done = true;
    gui.join();
    ASSERT_TRUE(fired);
    rig.stop_and_wait();
    EXPECT_GE(rig.engine->presses(), 2);
    EXPECT_GT(tests.load(), 10);
    EXPECT_EQ(rig.engine->settings(), run);
    std::size_t a = 0, t = 0;
    for (const auto& k : rig.kb->pressed()) (k == "a" ? a : t) += 1;
    EXPECT_EQ(a, static_cast<std::size_t>(rig.engine->presses()));
    EXPECT_EQ(t, static_cast<std::size_t>(tests.load()));
    EXPECT_EQ(rig.count_prefixed("Held "), 0u) << "the run took up TEST's settings";
}

}  // namespace
