// Fine waits on Windows: a wait never ends early on whichever thread it
// runs, and how long the engine's taps last and how late its keys come,
// printed as figures (never limits: wine keeps time as Linux does, and a
// real Windows' timer is what src/engine/win32/fine_wait.cpp is for).

#include "engine/fine_wait.hpp"
#include "engine/morvane_engine.hpp"
#include "support/fake_keyboard.hpp"
#include "support/wine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;
using morvane::fine_wait;
using morvane::KeyboardFacility;
using morvane::MorvaneEngine;
using morvane::testing::FakeKeyboard;

namespace {

struct Spread {
    double median, max;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.back()};
}

double ms(steady_clock::duration d) { return duration<double, std::milli>(d).count(); }

}  // namespace

TEST(FineWait, NeverEndsEarlyAndSaysHowItWaits) {
    std::printf("figure: fine wait kind on %s: %s\n", morvane::testing::running_under_wine() ? "wine" : "Windows",
                morvane::fine_wait_kind());
    for (const int wanted_us : {100, 1000, 5000, 30000, 50000}) {
        SCOPED_TRACE(wanted_us);
        std::vector<double> over;
        for (int i = 0; i < 20; ++i) {
            const auto t0 = steady_clock::now();
            fine_wait(microseconds(wanted_us));
            const auto took = steady_clock::now() - t0;
            EXPECT_GE(took, microseconds(wanted_us));
            over.push_back(ms(took - microseconds(wanted_us)));
        }
        const Spread s = spread(over);
        std::printf("figure: fine wait of %.1f ms overshoots by %.2f ms median, %.2f ms max\n", wanted_us / 1000.0,
                    s.median, s.max);
    }
    // Nothing to wait: returns at once.
    fine_wait(nanoseconds::zero());
    fine_wait(-milliseconds(5));
}

TEST(FineWait, EachThreadHasItsOwnTimer) {
    // The worker of each run is a new thread, and TEST waits on the
    // window's: many at once must each wait their own time.
    std::atomic<int> early{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const auto wanted = milliseconds(1 + (t + i) % 7);
                const auto t0 = steady_clock::now();
                fine_wait(wanted);
                if (steady_clock::now() - t0 < wanted) ++early;
            }
            EXPECT_STRNE(morvane::fine_wait_kind(), "");
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(early.load(), 0);
}

// A run of taps one second apart through a recording keyboard: each tap is
// a key-down then a key-up of the same key, never shorter than 30 ms; its
// length and the lateness of each key (key-down against the release before
// it plus the interval, the engine's own schedule) are the figures.
TEST(FineWait, EngineTapsAndTheirLateness) {
    auto kb = std::make_shared<FakeKeyboard>();
    MorvaneEngine engine([](const std::string&, morvane::LogLevel) {}, [](morvane::RunStatus) {},
                         [](std::int64_t, std::int64_t) {}, KeyboardFacility{kb, {}});
    morvane::RunSettings settings;
    settings.keys = {"a", "s"};
    settings.key_mode = morvane::KeyMode::press;
    settings.interval_mode = morvane::IntervalMode::fixed;
    settings.interval_fixed = 1;
    engine.start(settings);
    const auto deadline = steady_clock::now() + seconds(30);
    while (kb->events().size() < 12 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
    engine.stop();
    while (engine.is_running()) std::this_thread::sleep_for(milliseconds(10));

    const auto events = kb->events();
    ASSERT_GE(events.size(), 12u) << "the run pressed too few keys";
    std::vector<double> taps, late;
    for (std::size_t i = 0; i + 1 < events.size(); i += 2) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(events[i].down);
        ASSERT_FALSE(events[i + 1].down);
        ASSERT_EQ(events[i].key, events[i + 1].key);
        EXPECT_EQ(events[i].key, (i / 2) % 2 == 0 ? "a" : "s");
        const auto tap = events[i + 1].at - events[i].at;
        EXPECT_GE(tap, milliseconds(30));
        taps.push_back(ms(tap));
        if (i >= 2) late.push_back(ms(events[i].at - events[i - 1].at) - 1000.0);
    }
    const Spread t = spread(taps), l = spread(late);
    std::printf("figure: tap length %.2f ms median, %.2f ms max (%zu taps)\n", t.median, t.max, taps.size());
    std::printf("figure: lateness %.2f ms median, %.2f ms max (release to next key-down minus 1 s)\n", l.median,
                l.max);
}
