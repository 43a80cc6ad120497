#pragma once
// The key automation engine: run settings, one background worker at a time,
// interval and hold draws, the key action, and reports through callbacks.

#include "keyboard_backend.hpp"
#include "setting.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morvane {

using LogFn = std::function<void(const std::string& msg, const std::string& level)>;
using StatusFn = std::function<void(const std::string& status)>;
using StatsFn = std::function<void(std::int64_t presses, std::int64_t runtime_sec)>;

class MorvaneEngine {
    // Everything the worker touches lives here and is shared with it, so a
    // worker that outlives the engine (it is never joined) never sees freed
    // memory. Defined in morvane_engine.cpp.
    struct Core;
    std::shared_ptr<Core> _core;

public:
    explicit MorvaneEngine(LogFn log_fn = {}, StatusFn status_fn = {}, StatsFn stats_fn = {},
                           KeyboardFacility keyboard = system_keyboard());
    ~MorvaneEngine();
    MorvaneEngine(const MorvaneEngine&) = delete;
    MorvaneEngine& operator=(const MorvaneEngine&) = delete;

    // Run settings: written by the GUI thread, read afresh by the worker;
    // every single read or write is safe against the other thread.
    Setting<std::vector<std::string>>& keys;
    Setting<std::string>& stop_key;
    Setting<std::string>& key_mode;
    Setting<std::int64_t>& hold_duration_ms;
    Setting<std::int64_t>& hold_jitter_pct;
    Setting<std::string>& interval_mode;
    Setting<std::int64_t>& interval_fixed;
    Setting<std::int64_t>& interval_min;
    Setting<std::int64_t>& interval_max;
    Setting<std::int64_t>& smart_base;
    Setting<std::int64_t>& smart_jitter_pct;

    // Where the next interval is drawn, in seconds, from the settings as
    // they are now: a fixed interval has equal bounds. The first key of a
    // run comes one such interval after it starts.
    struct IntervalBounds {
        double low = 0, high = 0;
    };
    IntervalBounds next_interval_bounds() const;

    void start();
    void stop();
    bool is_running() const;
    void trigger_key_once(const std::string& k);
    // Key actions of the current (or last) run that the system would not
    // deliver; they are not counted as presses.
    std::int64_t not_delivered() const;
    const KeyboardFacility& keyboard() const;

    // Cuts the engine off from its callbacks (waiting for one in progress)
    // and releases every key still held down. The window calls it on its way
    // out; the destructor calls it too. Idempotent.
    void shutdown() noexcept;

    // Internal operations, public for the tests.
    void _log(const std::string& msg, const std::string& lvl = "info");
    void _status(const std::string& status);
    void _tick_stats();
    std::int64_t _runtime_seconds() const;
    double _pick_next_interval();
    double _pick_hold_duration_sec();
    std::int64_t _presses() const;
    std::optional<double> _started_at() const;
    // Tests set the start time of a run directly (wall-clock seconds).
    void _set_started_at(std::optional<double> t);
};

}  // namespace morvane
