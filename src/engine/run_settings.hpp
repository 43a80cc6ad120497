#pragma once
// The settings of a run as one value, with their defaults, and the two
// draws that read them: the wait before the next key and the length of a
// hold. Windowless: storage and the window include it as well.

#include "enums.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace morvane {

// The defaults below are the program's one copy of them: the profile
// record and the form's rules take theirs from here.
struct RunSettings {
    std::vector<std::string> keys{"e"};
    std::string stop_key = "f12";
    KeyMode key_mode = KeyMode::press;
    std::int64_t hold_duration_ms = 300;
    std::int64_t hold_jitter_pct = 0;
    IntervalMode interval_mode = IntervalMode::fixed;
    std::int64_t interval_fixed = 13;
    std::int64_t interval_min = 10;
    std::int64_t interval_max = 18;
    std::int64_t smart_base = 13;
    std::int64_t smart_jitter_pct = 12;
    // The run ends by itself after this many key presses, or this many
    // seconds after its start; 0: no limit.
    std::int64_t max_presses = 0;
    std::int64_t max_runtime_seconds = 0;
    // Pressed while no run lasts, starts one (MorvaneEngine::set_start_key);
    // empty: none. A run itself does not read it.
    std::string start_key;
    // While a run lasts the stop key is kept from the window in front,
    // unless this lets it through.
    bool pass_stop_key = false;

    bool operator==(const RunSettings&) const = default;
};

// The largest limits the form takes; a run treats a limit of 0 or below as
// none.
inline constexpr std::int64_t kMostPressesLimit = 1'000'000;
inline constexpr std::int64_t kMostRuntimeLimitSeconds = 999'999;

// The settings as constructed, for initialisers that want one default.
inline const RunSettings& run_defaults() {
    static const RunSettings defaults;
    return defaults;
}

// Uniform real draws. The worker and the GUI thread (TEST) draw from the
// same source at the same time, so an implementation must allow that.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    // A number between lo and hi; called only with lo below hi.
    virtual double uniform(double lo, double hi) = 0;
};

// The process's one source, seeded unpredictably. Never destroyed: a worker
// may still draw while the process ends.
std::shared_ptr<RandomSource> process_random();

// Where the wait before the next key is drawn, in seconds: interval_fixed
// (at least 1) for both in fixed mode; interval_min (at least 1) and
// interval_max (at least that) in random mode; in smart mode smart_base (at
// least 1) less and more its jitter, never below 1 s. The first key of a run
// comes one such interval after it starts.
struct IntervalBounds {
    double low = 0, high = 0;
};
IntervalBounds next_interval_bounds(const RunSettings& s);

// The wait before the next key, in seconds: a draw between the bounds
// above; equal bounds give the bound without drawing.
double pick_next_interval(const RunSettings& s, RandomSource& random);

// One hold time in seconds: hold_duration_ms (at least 1 ms), spread by
// hold_jitter_pct when that is above 0 (never below 1 ms); nothing is drawn
// without a spread.
double pick_hold_duration_sec(const RunSettings& s, RandomSource& random);

}  // namespace morvane
