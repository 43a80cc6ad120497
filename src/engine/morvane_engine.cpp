#include "morvane_engine.hpp"

#include "fine_wait.hpp"

#include "base/local_time.hpp"
#include "base/text.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

namespace morvane {
namespace {

constexpr double kTapSeconds = 0.03;
constexpr auto kPassPause = std::chrono::milliseconds(50);

// Seconds since the epoch, with fraction. The wall clock, not a monotonic
// one, is what the run's times are read from.
double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void sleep_seconds(double s) {
    if (s > 0) fine_wait(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s)));
}

// The pause between two passes: 50 ms, or less when the next key is due
// sooner, so that the key starts at its time rather than up to a pause late.
// The stop flag and the stop key are still looked at every 50 ms at least.
void pause_until(double next_fire) {
    const double until_fire = next_fire - wall_now();
    if (until_fire < std::chrono::duration<double>(kPassPause).count())
        sleep_seconds(until_fire);
    else
        fine_wait(kPassPause);
}

// The process's one random source, shared by the worker and the GUI thread.
class RandomSource {
public:
    RandomSource() {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        _gen.seed(seq);
    }
    // Uniform between lo and hi; equal bounds give the bound itself.
    double uniform(double lo, double hi) {
        if (!(lo < hi)) return lo;
        std::lock_guard lock(_m);
        return std::uniform_real_distribution<double>(lo, hi)(_gen);
    }

private:
    std::mutex _m;
    std::mt19937_64 _gen;
};

RandomSource& shared_random() {
    // Never destroyed: a worker may draw while static destructors run.
    static RandomSource* const source = new RandomSource;
    return *source;
}

std::string time_prefix() {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const std::tm tm = local_tm(now);
    char buf[16];
    std::snprintf(buf, sizeof buf, "[%02d:%02d:%02d] ", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string join(const std::vector<std::string>& v, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += sep;
        out += v[i];
    }
    return out;
}

// Always with a decimal point: printf would follow the user's locale (Qt
// sets it from the environment on Linux), giving "13,0" in German.
std::string one_decimal(double v) {
    char buf[320];  // room for any finite double in fixed notation
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
    if (ec != std::errc{}) return "?";
    return std::string(buf, end);
}

}  // namespace

struct MorvaneEngine::Core {
    Setting<std::vector<std::string>> keys{{"e"}};
    Setting<std::string> stop_key{"f12"};
    Setting<std::string> key_mode{"press"};
    Setting<std::int64_t> hold_duration_ms{300};
    Setting<std::int64_t> hold_jitter_pct{0};
    Setting<std::string> interval_mode{"fixed"};
    Setting<std::int64_t> interval_fixed{13};
    Setting<std::int64_t> interval_min{10};
    Setting<std::int64_t> interval_max{18};
    Setting<std::int64_t> smart_base{13};
    Setting<std::int64_t> smart_jitter_pct{12};

    const KeyboardFacility keyboard;

    // Held while a callback runs; shutdown() takes it to swap the callbacks
    // for no-ops, so once it returns no callback runs or will run.
    std::mutex callback_mutex;
    LogFn log_fn;
    StatusFn status_fn;
    StatsFn stats_fn;

    // Held around each key-down; shutdown() takes it to close the gate, so no
    // key goes down after the final release_all().
    std::mutex press_mutex;
    bool shut_down = false;

    std::atomic<bool> stop_event{false};
    std::atomic<bool> running{false};
    std::atomic<std::int64_t> presses{0};
    // Key actions the system would not deliver (see KeyNotDelivered).
    std::atomic<std::int64_t> not_delivered{0};
    // NaN while no run has started.
    std::atomic<double> started_at{std::numeric_limits<double>::quiet_NaN()};

    Core(LogFn l, StatusFn s, StatsFn st, KeyboardFacility kb)
        : keyboard(std::move(kb)), log_fn(std::move(l)), status_fn(std::move(s)), stats_fn(std::move(st)) {
        if (!log_fn) log_fn = [](const std::string&, const std::string&) {};
        if (!status_fn) status_fn = [](const std::string&) {};
        if (!stats_fn) stats_fn = [](std::int64_t, std::int64_t) {};
    }

    void log(const std::string& msg, const std::string& lvl) {
        const std::string line = time_prefix() + msg;
        std::lock_guard lock(callback_mutex);
        log_fn(line, lvl);
    }
    void status(const std::string& s) {
        std::lock_guard lock(callback_mutex);
        status_fn(s);
    }
    std::int64_t runtime_seconds() const {
        const double t0 = started_at.load();
        if (std::isnan(t0)) return 0;
        // Truncated toward zero; a wall clock set back during a run gives a
        // negative runtime, which the window shows as such.
        return static_cast<std::int64_t>(wall_now() - t0);
    }
    void tick_stats() {
        const std::int64_t p = presses.load();
        const std::int64_t r = runtime_seconds();
        std::lock_guard lock(callback_mutex);
        stats_fn(p, r);
    }

    KeyboardBackend& backend() const {
        if (!keyboard.backend) throw std::runtime_error("Keyboard dependency missing: " + keyboard.missing_reason);
        return *keyboard.backend;
    }
    void press(const std::string& k) {
        KeyboardBackend& kb = backend();
        std::lock_guard lock(press_mutex);
        if (shut_down) throw KeyboardError("The engine has shut down");
        kb.press_key(k);
    }

    IntervalBounds next_interval_bounds() const {
        const std::string mode = interval_mode.get();
        if (mode == "fixed") {
            const auto fixed = static_cast<double>(std::max<std::int64_t>(1, interval_fixed.get()));
            return {fixed, fixed};
        }
        if (mode == "random") {
            const auto lower = std::max<std::int64_t>(1, interval_min.get());
            const auto upper = std::max<std::int64_t>(lower, interval_max.get());
            return {static_cast<double>(lower), static_cast<double>(upper)};
        }
        const auto base = static_cast<double>(std::max<std::int64_t>(1, smart_base.get()));
        const double jitter = static_cast<double>(std::max<std::int64_t>(0, smart_jitter_pct.get())) / 100.0;
        return {std::max(1.0, base * (1.0 - jitter)), base * (1.0 + jitter)};
    }

    // Equal bounds draw nothing.
    double pick_next_interval() {
        const IntervalBounds b = next_interval_bounds();
        return shared_random().uniform(b.low, b.high);
    }

    double pick_hold_duration_sec() {
        const auto base = static_cast<double>(std::max<std::int64_t>(1, hold_duration_ms.get()));
        const double jitter = static_cast<double>(std::max<std::int64_t>(0, hold_jitter_pct.get())) / 100.0;
        if (!(jitter > 0)) return base / 1000.0;
        const double low = std::max(1.0, base * (1.0 - jitter));
        const double high = base * (1.0 + jitter);
        return shared_random().uniform(low, high) / 1000.0;
    }

    void trigger_key_once(const std::string& k) {
        KeyboardBackend& kb = backend();
        if (key_mode.get() == "hold") {
            const double hold = pick_hold_duration_sec();
            press(k);
            sleep_seconds(hold);
            kb.release_key(k);
        } else {
            press(k);
            sleep_seconds(kTapSeconds);
            kb.release_key(k);
        }
    }

    void run_loop() {
        std::size_t idx = 0;
        double next_interval = pick_next_interval();
        double next_fire = wall_now() + next_interval;
        while (!stop_event.load()) {
            const std::string stop = stop_key.get();
            if (backend().is_key_down(stop)) {
                log("Stop key '" + stop + "' detected", "warning");
                break;
            }
            if (wall_now() >= next_fire) {
                const std::vector<std::string> list = keys.get();
                if (list.empty()) throw std::invalid_argument("Keys list is empty.");
                const std::string key = list[idx % list.size()];
                ++idx;
                std::string error;
                bool ok = false, delivered = true;
                try {
                    trigger_key_once(key);
                    ok = true;
                } catch (const WayInLost&) {
                    throw;  // nothing can arrive any more: the run ends
                } catch (const KeyNotDelivered& e) {
                    delivered = false;
                    error = e.what();
                } catch (const std::exception& e) {
                    error = e.what();
                } catch (...) {
                    error = "unknown error";
                }
                next_interval = pick_next_interval();
                if (ok) {
                    presses.fetch_add(1);
                    const char* action = key_mode.get() == "hold" ? "Held" : "Pressed";
                    log(std::string(action) + " '" + key + "'  | next in ~" + one_decimal(next_interval) + "s", "info");
                } else if (!delivered) {
                    not_delivered.fetch_add(1);
                    log("Key '" + key + "' not delivered: " + error, "warning");
                } else {
                    log("Key action error: " + error, "error");
                }
                tick_stats();
                next_fire = wall_now() + next_interval;
            }
            pause_until(next_fire);
        }
    }

    void run() {
        status("RUNNING");
        log("Engine started", "success");
        log("Stop key: " + unicode_upper(stop_key.get()), "warning");
        log("Keys: " + join(keys.get(), ", "), "highlight");
        const std::string mode = key_mode.get();
        log("Key mode: " + mode, "highlight");
        if (mode == "hold")
            log("Hold: " + std::to_string(hold_duration_ms.get()) + "ms \u00b1 " + std::to_string(hold_jitter_pct.get()) + "%",
                "info");
        log("Interval mode: " + interval_mode.get(), "highlight");
        try {
            run_loop();
        } catch (const WayInLost& e) {
            std::string why = e.what();
            while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();
            log("Keys cannot be sent any more: " + why + ". Restart Morvane to send keys again.", "error");
            if (keyboard.backend) keyboard.backend->release_all();
        } catch (const std::exception& e) {
            log(std::string("Engine crashed: ") + e.what(), "error");
        } catch (...) {
            log("Engine crashed: unknown error", "error");
        }
        status("STOPPED");
        tick_stats();
        log("Engine stopped", "info");
    }

    void shutdown() noexcept {
        stop_event.store(true);
        {
            std::lock_guard lock(callback_mutex);
            log_fn = [](const std::string&, const std::string&) {};
            status_fn = [](const std::string&) {};
            stats_fn = [](std::int64_t, std::int64_t) {};
        }
        {
            std::lock_guard lock(press_mutex);
            shut_down = true;
        }
        if (keyboard.backend) keyboard.backend->release_all();
    }
};

MorvaneEngine::MorvaneEngine(LogFn log_fn, StatusFn status_fn, StatsFn stats_fn, KeyboardFacility keyboard)
    : _core(std::make_shared<Core>(std::move(log_fn), std::move(status_fn), std::move(stats_fn), std::move(keyboard))),
      keys(_core->keys), stop_key(_core->stop_key), key_mode(_core->key_mode),
      hold_duration_ms(_core->hold_duration_ms), hold_jitter_pct(_core->hold_jitter_pct),
      interval_mode(_core->interval_mode), interval_fixed(_core->interval_fixed),
      interval_min(_core->interval_min), interval_max(_core->interval_max),
      smart_base(_core->smart_base), smart_jitter_pct(_core->smart_jitter_pct) {}

MorvaneEngine::~MorvaneEngine() { shutdown(); }

void MorvaneEngine::start() {
    Core& c = *_core;
    if (!c.keyboard.present())
        throw std::runtime_error("Keyboard dependency missing: " + c.keyboard.missing_reason);
    {
        std::lock_guard lock(c.press_mutex);
        if (c.shut_down) throw std::runtime_error("The engine has shut down");
    }
    if (is_running()) {
        c.log("Engine already running", "warning");
        return;
    }
    if (c.keyboard.reaches() == Reach::none)
        throw std::runtime_error(
            "Keys cannot be sent any more: the way in to the desktop was lost. Restart Morvane to send keys again.");
    if (c.keys.get().empty()) throw std::invalid_argument("Keys list is empty.");
    const std::string mode = c.key_mode.get();
    if (mode != "press" && mode != "hold") c.key_mode = std::string("press");
    c.stop_event.store(false);
    c.presses.store(0);
    c.not_delivered.store(0);
    c.started_at.store(wall_now());
    c.running.store(true);
    try {
        // Detached and never joined: the thread owns a share of the Core, so
        // it never touches freed memory, and it never keeps the process alive.
        std::thread([core = _core] {
            try {
                core->run();
            } catch (...) {
                // A callback that throws in the banner or the closing steps
                // must not take the process down.
            }
            core->running.store(false);
        }).detach();
    } catch (...) {
        c.running.store(false);
        throw;
    }
}

void MorvaneEngine::stop() { _core->stop_event.store(true); }

bool MorvaneEngine::is_running() const { return _core->running.load(); }

void MorvaneEngine::trigger_key_once(const std::string& k) { _core->trigger_key_once(k); }

void MorvaneEngine::shutdown() noexcept { _core->shutdown(); }

void MorvaneEngine::_log(const std::string& msg, const std::string& lvl) { _core->log(msg, lvl); }

void MorvaneEngine::_status(const std::string& status) { _core->status(status); }

void MorvaneEngine::_tick_stats() { _core->tick_stats(); }

std::int64_t MorvaneEngine::_runtime_seconds() const { return _core->runtime_seconds(); }

MorvaneEngine::IntervalBounds MorvaneEngine::next_interval_bounds() const { return _core->next_interval_bounds(); }

double MorvaneEngine::_pick_next_interval() { return _core->pick_next_interval(); }

double MorvaneEngine::_pick_hold_duration_sec() { return _core->pick_hold_duration_sec(); }

std::int64_t MorvaneEngine::_presses() const { return _core->presses.load(); }

std::int64_t MorvaneEngine::not_delivered() const { return _core->not_delivered.load(); }

const KeyboardFacility& MorvaneEngine::keyboard() const { return _core->keyboard; }

std::optional<double> MorvaneEngine::_started_at() const {
    const double t = _core->started_at.load();
    if (std::isnan(t)) return std::nullopt;
    return t;
}

void MorvaneEngine::_set_started_at(std::optional<double> t) {
    _core->started_at.store(t ? *t : std::numeric_limits<double>::quiet_NaN());
}

}  // namespace morvane
