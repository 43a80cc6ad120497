/*
 * Turns a run's settings into its two waits, the gap before the next key and the length of a hold.
 * An interval is first reduced to a low and a high bound in seconds, then drawn between them; a
 * hold is worked out in milliseconds and divided at the end. Settings out of range are raised to a
 * usable value, not rejected.
 */
#include "run_settings.hpp"

#include <algorithm>
#include <mutex>
#include <random>

namespace morvane {

namespace {

class SeededRandom final : public RandomSource {
public:
    SeededRandom() {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        _gen.seed(seq);
    }
    double uniform(double lo, double hi) override {
        // Each draw advances _gen's state, so concurrent callers must take turns.
        std::lock_guard lock(_m);
        return std::uniform_real_distribution<double>(lo, hi)(_gen);
    }

private:
    std::mutex _m;
    std::mt19937_64 _gen;
};

double draw(RandomSource& random, double lo, double hi) { return lo < hi ? random.uniform(lo, hi) : lo; }

}  // namespace

std::shared_ptr<RandomSource> process_random() {
    // Leaked on purpose (see the header); the shared_ptr only shares it.
    static const auto* const source = new std::shared_ptr<RandomSource>(std::make_shared<SeededRandom>());
    return *source;
}

IntervalBounds next_interval_bounds(const RunSettings& s) {
    switch (s.interval_mode) {
    case IntervalMode::fixed: {
        const auto fixed = static_cast<double>(std::max<std::int64_t>(1, s.interval_fixed));
        return {fixed, fixed};
    }
    case IntervalMode::random: {
        const auto lower = std::max<std::int64_t>(1, s.interval_min);
        // Swapped limits collapse onto the lower one: min 20, max 10 gives 20 to 20.
        const auto upper = std::max<std::int64_t>(lower, s.interval_max);
        return {static_cast<double>(lower), static_cast<double>(upper)};
    }
    case IntervalMode::smart: break;
    }
    const auto base = static_cast<double>(std::max<std::int64_t>(1, s.smart_base));
    const double jitter = static_cast<double>(std::max<std::int64_t>(0, s.smart_jitter_pct)) / 100.0;
    // Base 13 with 12 % gives 11.44 to 14.56; base 1 would start at 0.88 and is raised to 1.
    return {std::max(1.0, base * (1.0 - jitter)), base * (1.0 + jitter)};
}

double pick_next_interval(const RunSettings& s, RandomSource& random) {
    const IntervalBounds b = next_interval_bounds(s);
    return draw(random, b.low, b.high);
}

double pick_hold_duration_sec(const RunSettings& s, RandomSource& random) {
    const auto base = static_cast<double>(std::max<std::int64_t>(1, s.hold_duration_ms));
    const double jitter = static_cast<double>(std::max<std::int64_t>(0, s.hold_jitter_pct)) / 100.0;
    if (!(jitter > 0)) return base / 1000.0;
    // 300 ms with 10 % draws from 270 to 330, returned as 0.27 to 0.33 s.
    return draw(random, std::max(1.0, base * (1.0 - jitter)), base * (1.0 + jitter)) / 1000.0;
}

}  // namespace morvane
