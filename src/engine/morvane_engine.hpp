#pragma once
// The key automation engine: one background worker at a time, running with
// the settings it was started with, the key action, and reports through
// callbacks.

#include "enums.hpp"
#include "key_chord.hpp"
#include "keyboard_backend.hpp"
#include "run_clock.hpp"
#include "run_settings.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace morvane {

using LogFn = std::function<void(const std::string& msg, LogLevel level)>;
using StatusFn = std::function<void(RunStatus status)>;
using StatsFn = std::function<void(std::int64_t presses, std::int64_t runtime_sec)>;
using StartKeyFn = std::function<void()>;

class MorvaneEngine {
    // Everything the worker touches lives here and is shared with it, so a
    // worker that outlives the engine (it is never joined) never sees freed
    // memory. Defined in morvane_engine.cpp.
    struct Core;
    std::shared_ptr<Core> _core;

public:
    explicit MorvaneEngine(LogFn log_fn = {}, StatusFn status_fn = {}, StatsFn stats_fn = {},
                           KeyboardFacility keyboard = system_keyboard(),
                           std::shared_ptr<RunClock> clock = real_clock(),
                           std::shared_ptr<RandomSource> random = process_random());
    ~MorvaneEngine();
    MorvaneEngine(const MorvaneEngine&) = delete;
    MorvaneEngine& operator=(const MorvaneEngine&) = delete;

    // Starts a run with a copy of `settings`, which is all the run reads:
    // changing settings later never reaches a run in progress. While a
    // worker is alive it only logs "Engine already running"; it throws when
    // the keyboard is missing or lost or the key list is empty. The start
    // key becomes settings.start_key. The run ends by itself at its limits
    // (max_presses, max_runtime_seconds), with "Run limit reached: ..." at
    // success. While it lasts its stop key is followed, and kept from the
    // window in front where the keyboard can (not with pass_stop_key); the
    // log says so where another program has taken it. A followed key stops
    // the run as soon as it goes down, and the worker sleeps until its next
    // key. Where the keyboard cannot follow the key, or would not tell of a
    // lost way in, the run looks at the key state every 50 ms as well.
    void start(const RunSettings& settings);
    // The start key (empty: none): while no run lasts, it is kept from the
    // window in front where the keyboard can, and each time it goes down
    // anywhere on_press runs, on a thread of the keyboard's. on_press must
    // return at once (the window posts START to itself) and must not call
    // set_start_key. A start key that is also the stop key toggles: while
    // a run lasts it stops it. What the keyboard could not do is logged.
    void set_start_key(const std::string& key, StartKeyFn on_press);
    // Asks the worker to end after its current key action; returns at once.
    void stop();
    bool is_running() const;
    // One key action (a tap, or a hold in hold mode) with these settings'
    // key mode and hold; blocks the calling thread for it. `k` is one key or
    // a combination ("ctrl+c": ctrl down, c down, c up, ctrl up).
    void trigger_key_once(const std::string& k, const RunSettings& settings);

    // The keys and combinations of `keys` that this system's keyboard cannot
    // press, each once with the reason (see key_chord.hpp), for START's
    // warning line (unpressable_warning). Sends nothing; empty when the
    // keyboard is absent, which START reports on its own.
    std::vector<UnpressableKey> unpressable_keys(const std::vector<std::string>& keys) const;

    // The settings the current (or last) run was started with; the
    // defaults before the first.
    RunSettings settings() const;
    // Of the current (or last) run: key actions done, key actions the
    // system would not deliver (not counted as presses), and whole seconds
    // since its start (0 before the first).
    std::int64_t presses() const;
    std::int64_t not_delivered() const;
    std::int64_t runtime_seconds() const;
    const KeyboardFacility& keyboard() const;

    // Cuts the engine off from its callbacks (waiting for one in progress)
    // and releases every key still held down. The window calls it on its way
    // out; the destructor calls it too. Idempotent.
    void shutdown() noexcept;
};

}  // namespace morvane
