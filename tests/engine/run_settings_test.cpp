// The engine's windowless parts: the names of its modes, status and log
// levels, the interval and hold draws, and the real clock.

#include "engine/enums.hpp"
#include "engine/fine_wait.hpp"
#include "engine/run_clock.hpp"
#include "engine/run_settings.hpp"
#include "engine_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using morvane::IntervalMode;
using morvane::KeyMode;
using morvane::LogLevel;
using morvane::RunSettings;
using morvane::RunStatus;
using morvane::to_text;
using morvane::testing::ScriptedRandom;

namespace {

TEST(EngineNames, EachValueHasItsTextAndTheModesComeBackFromTheirs) {
    EXPECT_EQ(to_text(KeyMode::press), "press");
    EXPECT_EQ(to_text(KeyMode::hold), "hold");
    EXPECT_EQ(to_text(IntervalMode::fixed), "fixed");
    EXPECT_EQ(to_text(IntervalMode::random), "random");
    EXPECT_EQ(to_text(IntervalMode::smart), "smart");
    EXPECT_EQ(to_text(RunStatus::running), "RUNNING");
    EXPECT_EQ(to_text(RunStatus::stopped), "STOPPED");
    const std::pair<LogLevel, const char*> levels[] = {{LogLevel::info, "info"},
                                                       {LogLevel::success, "success"},
                                                       {LogLevel::warning, "warning"},
                                                       {LogLevel::error, "error"},
                                                       {LogLevel::highlight, "highlight"}};
    for (const auto& [level, text] : levels) EXPECT_EQ(to_text(level), text);

    for (const KeyMode m : {KeyMode::press, KeyMode::hold}) EXPECT_EQ(morvane::key_mode_named(to_text(m)), m);
    for (const IntervalMode m : {IntervalMode::fixed, IntervalMode::random, IntervalMode::smart})
        EXPECT_EQ(morvane::interval_mode_named(to_text(m)), m);

    // Only the exact names: what another text stands for is the caller's rule.
    for (const char* text : {"", "Press", "HOLD", "hold ", " press", "tap", "fixed", "smart"})
        EXPECT_FALSE(morvane::key_mode_named(text).has_value()) << '"' << text << '"';
    for (const char* text : {"", "Fixed", "RANDOM", "smart ", " fixed", "sometimes", "press"})
        EXPECT_FALSE(morvane::interval_mode_named(text).has_value()) << '"' << text << '"';
}

TEST(EngineDraws, StayWithinTheirBoundsAndReachThem) {
    enum Kind { Interval, Hold };
    struct Case {
        const char* name;
        Kind kind;
        std::function<void(RunSettings&)> set;
        double lo, hi;
    };
    const auto interval = [](IntervalMode mode, std::int64_t a, std::int64_t b) {
        return [=](RunSettings& s) {
            s.interval_mode = mode;
            if (mode == IntervalMode::fixed) s.interval_fixed = a;
            if (mode == IntervalMode::random) s.interval_min = a, s.interval_max = b;
            if (mode == IntervalMode::smart) s.smart_base = a, s.smart_jitter_pct = b;
        };
    };
    const auto hold = [](std::int64_t ms, std::int64_t pct) {
        return [=](RunSettings& s) { s.hold_duration_ms = ms, s.hold_jitter_pct = pct; };
    };
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const std::vector<Case> cases = {
        {"fixed default", Interval, interval(IntervalMode::fixed, 13, 0), 13, 13},
        {"fixed 0", Interval, interval(IntervalMode::fixed, 0, 0), 1, 1},
        {"fixed below 0", Interval, interval(IntervalMode::fixed, -7, 0), 1, 1},
        {"fixed at the largest number", Interval, interval(IntervalMode::fixed, kMax, 0), 9223372036854775807.0,
         9223372036854775807.0},
        {"random default", Interval, interval(IntervalMode::random, 10, 18), 10, 18},
        {"random equal bounds", Interval, interval(IntervalMode::random, 5, 5), 5, 5},
        {"random max below min", Interval, interval(IntervalMode::random, 12, 7), 12, 12},
        {"random min 0", Interval, interval(IntervalMode::random, 0, 3), 1, 3},
        {"smart default", Interval, interval(IntervalMode::smart, 13, 12), 11.44, 14.56},
        {"smart no jitter", Interval, interval(IntervalMode::smart, 20, 0), 20, 20},
        {"smart base below 1", Interval, interval(IntervalMode::smart, 0, 0), 1, 1},
        {"smart 1 and 50%", Interval, interval(IntervalMode::smart, 1, 50), 1.0, 1.5},
        {"smart 150%", Interval, interval(IntervalMode::smart, 10, 150), 1.0, 25},
        {"smart negative jitter", Interval, interval(IntervalMode::smart, 10, -30), 10, 10},
        {"hold no jitter", Hold, hold(300, 0), 0.3, 0.3},
        {"hold 20%", Hold, hold(300, 20), 0.24, 0.36},
        {"hold 1 ms 80%", Hold, hold(1, 80), 0.001, 0.0018},
        {"hold 0 ms", Hold, hold(0, 0), 0.001, 0.001},
        {"hold negative jitter", Hold, hold(300, -5), 0.3, 0.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunSettings s;
        c.set(s);
        const auto pick = [&](morvane::RandomSource& r) {
            return c.kind == Interval ? morvane::pick_next_interval(s, r) : morvane::pick_hold_duration_sec(s, r);
        };
        const double eps = 1e-9 * std::max(1.0, c.hi), spread = c.hi - c.lo;
        if (c.kind == Interval) {
            // The bounds the window tells of are those the draws keep to.
            const auto bounds = morvane::next_interval_bounds(s);
            EXPECT_NEAR(bounds.low, c.lo, eps);
            EXPECT_NEAR(bounds.high, c.hi, eps);
        }

        // The ends of the range: a draw at either end gives that bound, and
        // equal bounds give the bound without drawing.
        for (const double f : {0.0, 1.0}) {
            ScriptedRandom ends({f});
            EXPECT_NEAR(pick(ends), f == 0.0 ? c.lo : c.hi, eps) << "fraction " << f;
            EXPECT_EQ(ends.draws(), spread > 0 ? 1u : 0u);
        }

        // The process's own source: within the bounds, and over the range.
        const auto source = morvane::process_random();
        double lo = INFINITY, hi = -INFINITY;
        for (int i = 0; i < 500; ++i) {
            const double v = pick(*source);
            if (spread == 0) {
                ASSERT_EQ(v, c.lo);
            }
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        EXPECT_GE(lo, c.lo - eps);
        EXPECT_LE(hi, c.hi + eps);
        // 500 uniform draws all missing the outer tenth of the range on
        // one side has a chance of 1 in 10^22.
        EXPECT_LE(lo, c.lo + spread * 0.1);
        EXPECT_GE(hi, c.hi - spread * 0.1);
    }
}

TEST(EngineDraws, TheDefaultsAreTheOnesTheProgramPromises) {
    const RunSettings d;
    EXPECT_EQ(d.keys, (std::vector<std::string>{"e"}));
    EXPECT_EQ(d.stop_key, "f12");
    EXPECT_EQ(d.key_mode, KeyMode::press);
    EXPECT_EQ(d.hold_duration_ms, 300);
    EXPECT_EQ(d.hold_jitter_pct, 0);
    EXPECT_EQ(d.interval_mode, IntervalMode::fixed);
    EXPECT_EQ(d.interval_fixed, 13);
    EXPECT_EQ(d.interval_min, 10);
    EXPECT_EQ(d.interval_max, 18);
    EXPECT_EQ(d.smart_base, 13);
    EXPECT_EQ(d.smart_jitter_pct, 12);
    EXPECT_EQ(morvane::run_defaults(), d);
}

TEST(EngineClock, SecondsBecomeClockTicksWithinRange) {
    using morvane::clock_seconds;
    using D = morvane::RunClock::duration;
    const auto century = std::chrono::duration_cast<D>(std::chrono::duration<double>(100.0 * 365.25 * 24 * 3600));
    struct Case {
        double seconds;
        D want;
    };
    const std::vector<Case> cases = {
        {0.03, 30ms},
        {13.0, 13s},
        {0.0, D::zero()},
        {-5.0, D::zero()},
        {std::nan(""), D::zero()},
        {9223372036854775807.0, century},
        {INFINITY, century},
    };
    for (const auto& c : cases) {
        const auto got = clock_seconds(c.seconds);
        // A tick either way: seconds as a double are not always whole ticks.
        EXPECT_LE(std::chrono::abs(got - c.want), D(1)) << c.seconds;
    }
    // The largest of them still fits beside any time the clock gives.
    const auto now = morvane::real_clock()->now();
    EXPECT_GT(now + clock_seconds(INFINITY), now);
}

// The real clock's sleep lasts at least until its deadline; with a wake-up,
// setting it ends the sleep at once. The bounds are generous: a loaded
// machine may wake a sleeper late, never early.
TEST(EngineClock, TheRealSleepEndsAtItsDeadlineOrAtItsWakeup) {
    const auto clock = morvane::real_clock();
    for (const bool with_wakeup : {false, true}) {
        SCOPED_TRACE(with_wakeup ? "with a wake-up" : "plain");
        morvane::Wakeup wake;
        const auto t0 = clock->now();
        EXPECT_TRUE(clock->sleep_until(t0 + 30ms, with_wakeup ? &wake : nullptr));
        EXPECT_GE(clock->now() - t0, 30ms);
    }

    morvane::Wakeup wake;
    const auto t0 = clock->now();
    std::thread setter([&] {
        std::this_thread::sleep_for(50ms);
        wake.set();
    });
    const bool came = clock->sleep_until(t0 + 60s, &wake);
    const auto slept = clock->now() - t0;
    setter.join();
    EXPECT_FALSE(came);
    EXPECT_GE(slept, 50ms);
    EXPECT_LT(slept, 30s) << "the wake-up did not end the sleep";
    // Set before the sleep, it ends the sleep before it begins.
    EXPECT_FALSE(clock->sleep_until(clock->now() + 60s, &wake));
}

// A wake-up set from another thread just as the sleeper wakes, and leaves,
// again and again: every sleep ends, and the sleeper never waits for the
// setter on its way out (a stop callback's end did, and could sleep through
// the setter's signal). A lost wake-up shows as a sleep of a minute.
TEST(EngineClock, AWakeupRacingTheSleepersWayOutNeverLeavesItAsleep) {
    const auto clock = morvane::real_clock();
    for (int i = 0; i < 300; ++i) {
        auto wake = std::make_unique<morvane::Wakeup>();
        std::atomic<bool> sleeping{false};
        std::thread setter([&] {
            while (!sleeping.load()) std::this_thread::yield();
            wake->set();
        });
        sleeping = true;
        const auto t0 = clock->now();
        const bool came = clock->sleep_until(t0 + 60s, wake.get());
        const auto slept = clock->now() - t0;
        setter.join();
        ASSERT_FALSE(came) << "round " << i;
        ASSERT_LT(slept, 30s) << "round " << i;
    }
}

}  // namespace
