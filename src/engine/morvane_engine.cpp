#include "morvane_engine.hpp"

#include "base/local_time.hpp"
#include "base/text.hpp"
#include "fine_wait.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace morvane {
namespace {

constexpr double kTapSeconds = 0.03;
constexpr auto kPassPause = std::chrono::milliseconds(50);
// The longest pause of a run whose stop key is followed: nothing needs the
// worker before its next key, but a clock's far end is no deadline to wait for.
constexpr auto kLongestPause = std::chrono::seconds(10);

std::string time_prefix(const RunClock& clock) {
    const std::tm tm = local_tm(std::chrono::system_clock::to_time_t(clock.wall_now()));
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

// "0:05:00": hours, then minutes and seconds of two digits each.
std::string hours_minutes_seconds(std::int64_t total) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%lld:%02d:%02d", static_cast<long long>(total / 3600),
                  static_cast<int>(total / 60 % 60), static_cast<int>(total % 60));
    return buf;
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
    const KeyboardFacility keyboard;
    const std::shared_ptr<RunClock> clock;
    const std::shared_ptr<RandomSource> random;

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

    // The current run's settings, stop source and wake-up: start() replaces
    // them before it launches the worker, which works on copies of its own.
    // A stop sets the wake-up too, which ends the worker's wait at once.
    mutable std::mutex run_mutex;
    RunSettings settings;
    std::stop_source stop_source;
    std::shared_ptr<Wakeup> wake;

    // The start key's callback, apart from the other three so that it may
    // call start(), which logs; shutdown() takes it as it takes those.
    std::mutex start_fn_mutex;
    StartKeyFn start_fn = [] {};
    bool start_fn_closed = false;

    // What on_key_down reads on the keyboard's thread. Never held while the
    // keyboard is called.
    std::mutex key_mutex;
    std::string start_key;     // empty: none
    bool run_phase = false;    // from the worker's banner to its closing steps
    std::string run_stop_key;  // of the run that lasts
    bool run_pass_stop_key = false;
    bool stop_key_followed = false;   // its key-down ends the run
    bool stop_key_went_down = false;  // in this run, maybe before it was known to be followed
    // The keyboard tells of a lost way in while the stop key is followed:
    // the worker then sleeps until its next key, with no look every 50 ms.
    bool stop_key_wakes = false;
    // The keyboard can follow no more in this run: the worker looks at the
    // key state again, woken for it once (following_ended) and every 50 ms.
    bool following_lost = false;
    bool following_ended = false;
    std::stop_source key_stop;        // per run: requested when that key goes down
    std::shared_ptr<Wakeup> key_wake;  // the run's wake-up, set with key_stop

    // The keys the keyboard follows for this engine: the start key while no
    // run lasts, the run's stop key while one does. Held across the
    // keyboard's follow_keys.
    std::mutex follow_mutex;
    std::vector<GlobalKey> followed;
    std::vector<FollowedKey> follow_result;
    std::string start_key_logged;  // the start key's last line, not repeated
    bool following_closed = false;

    std::atomic<bool> running{false};
    std::atomic<std::int64_t> presses{0};
    // Key actions the system would not deliver (see KeyNotDelivered).
    std::atomic<std::int64_t> not_delivered{0};
    std::atomic<bool> started{false};
    std::atomic<RunClock::time_point> started_at{};

    Core(LogFn l, StatusFn s, StatsFn st, KeyboardFacility kb, std::shared_ptr<RunClock> c,
         std::shared_ptr<RandomSource> r)
        : keyboard(std::move(kb)), clock(c ? std::move(c) : real_clock()), random(r ? std::move(r) : process_random()),
          log_fn(std::move(l)), status_fn(std::move(s)), stats_fn(std::move(st)) {
        key_target->core = this;
        if (!log_fn) log_fn = [](const std::string&, LogLevel) {};
        if (!status_fn) status_fn = [](RunStatus) {};
        if (!stats_fn) stats_fn = [](std::int64_t, std::int64_t) {};
    }

    void log(const std::string& msg, LogLevel lvl) {
        const std::string line = time_prefix(*clock) + msg;
        std::lock_guard lock(callback_mutex);
        log_fn(line, lvl);
    }
    void status(RunStatus s) {
        std::lock_guard lock(callback_mutex);
        status_fn(s);
    }
    std::int64_t runtime_seconds() const {
        if (!started.load()) return 0;
        // Truncated toward zero; the steady clock never goes back.
        return std::chrono::duration_cast<std::chrono::seconds>(clock->now() - started_at.load()).count();
    }
    void tick_stats() {
        const std::int64_t p = presses.load();
        const std::int64_t r = runtime_seconds();
        std::lock_guard lock(callback_mutex);
        stats_fn(p, r);
    }

    void sleep_for_seconds(double s) {
        if (s > 0) clock->sleep_until(clock->now() + clock_seconds(s), nullptr);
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

    // A single key, or a combination: its modifiers go down in order, the
    // key last, and all come up in reverse after the tap or the hold. Keys
    // already down are released whatever fails after them.
    void trigger_key_once(const std::string& k, const RunSettings& s) {
        KeyboardBackend& kb = backend();
        const std::vector<std::string> keys = chord_keys(k);
        // A hold's time is drawn before its keys go down.
        const double length = s.key_mode == KeyMode::hold ? pick_hold_duration_sec(s, *random) : kTapSeconds;
        std::size_t down = 0;
        try {
            for (; down < keys.size(); ++down) press(keys[down]);
        } catch (...) {
            release_down(kb, keys, down);
            throw;
        }
        sleep_for_seconds(length);
        std::exception_ptr failed;
        for (std::size_t i = keys.size(); i-- > 0;) {
            try {
                kb.release_key(keys[i]);
            } catch (...) {
                if (!failed) failed = std::current_exception();
            }
        }
        if (failed) std::rethrow_exception(failed);
    }

    // The first `down` keys, released in reverse after a failure; their own
    // failures give way to the one that stopped the action.
    static void release_down(KeyboardBackend& kb, const std::vector<std::string>& keys, std::size_t down) noexcept {
        while (down-- > 0) {
            try {
                kb.release_key(keys[down]);
            } catch (...) {
            }
        }
    }

    // The pause between two passes lasts until the next key or the runtime
    // limit is due. STOP and a followed stop key going down end it at once.
    // Where the stop key is not followed, or the keyboard would not tell of
    // a lost way in, the run looks at the key state every 50 ms as well.
    void pause_until(RunClock::time_point due, const Wakeup& wake) {
        bool wakes = false;
        {
            std::lock_guard lock(key_mutex);
            wakes = stop_key_wakes;
        }
        clock->sleep_until(std::min(clock->now() + (wakes ? kLongestPause : kPassPause), due), &wake);
    }

    // The keyboard lost what it followed keys through. True once, for the
    // worker, which then looks at the key state again (where the loss may
    // show) and every 50 ms from then on.
    bool take_following_ended() {
        std::lock_guard lock(key_mutex);
        return std::exchange(following_ended, false);
    }

    // Under key_mutex.
    void stop_on_key() {
        key_stop.request_stop();
        if (key_wake) key_wake->set();
    }

    // A followed stop key's key-down wakes the worker at once, whether it
    // is taken or let through. An empty key: nothing is followed any more.
    void on_key_down(const std::string& key) {
        {
            std::lock_guard lock(key_mutex);
            if (key.empty()) {
                stop_key_followed = stop_key_wakes = false;
                following_lost = following_ended = true;
                if (key_wake) key_wake->set();
                return;
            }
            if (running.load()) {
                if (key == run_stop_key) {
                    stop_key_went_down = true;
                    if (stop_key_followed) stop_on_key();
                }
                return;
            }
            if (start_key.empty() || key != start_key) return;
        }
        std::lock_guard lock(start_fn_mutex);
        start_fn();
    }

    // What the keyboard's thread calls: this Core until shutdown(), which
    // waits for a call in progress. It holds no share of the Core, so the
    // Core (and the keyboard with it) is never destroyed on the keyboard's
    // own thread, in the middle of its calls.
    struct KeyTarget {
        std::recursive_mutex m;  // shutdown() may come from inside a call
        Core* core = nullptr;    // under m
    };
    const std::shared_ptr<KeyTarget> key_target = std::make_shared<KeyTarget>();

    KeyDownFn key_down_fn() {
        return [target = key_target](const std::string& key) {
            std::lock_guard lock(target->m);
            if (target->core) target->core->on_key_down(key);
        };
    }

    // Asks the keyboard to follow what this moment needs (the stop key in a
    // run, the start key out of one) and logs what it could not do: in a
    // run at its start, out of one when it changed.
    void follow_now() {
        if (!keyboard.backend) return;
        std::vector<GlobalKey> want;
        bool in_run = false, take = true;
        std::string key;
        {
            std::lock_guard lock(key_mutex);
            in_run = run_phase;
            key = in_run ? run_stop_key : start_key;
            take = !(in_run && run_pass_stop_key);
            // A stop key let through is still followed, only not taken.
            if (!key.empty()) want.push_back({key, take, in_run ? GlobalKey::Role::stop : GlobalKey::Role::start});
        }
        std::vector<FollowedKey> result;
        std::string start_line;
        {
            std::lock_guard lock(follow_mutex);
            if (following_closed) return;
            if (want != followed) {
                try {
                    follow_result = keyboard.backend->follow_keys(want, key_down_fn());
                } catch (const std::exception& e) {
                    follow_result.clear();
                    for (const GlobalKey& k : want) follow_result.push_back({k.name, false, false, e.what()});
                }
                followed = want;
            }
            result = follow_result;
            if (!in_run) {
                start_line = start_key_line(result);
                if (start_line == start_key_logged)
                    start_line.clear();
                else
                    start_key_logged = start_line;
            }
        }
        const bool followed = in_run && !result.empty() && result[0].events;
        const bool taken = followed && result[0].taken;
        const bool wakes = followed && keyboard.backend->tells_of_loss();
        {
            // The keyboard may have seen the key go down before it answered.
            std::lock_guard lock(key_mutex);
            if (run_phase == in_run) {
                // Unless following ended while the keyboard answered.
                stop_key_followed = followed && !following_lost;
                stop_key_wakes = wakes && !following_lost;
            }
            if (run_phase && followed && stop_key_went_down) stop_on_key();
        }
        if (in_run && !want.empty() && take && !taken)
            log("Stop key " + unicode_upper(key) + " is not kept from the window in front: " + why(result) +
                    (followed ? "." : ". The run looks at it every 50 ms instead."),
                LogLevel::warning);
        if (!start_line.empty()) log(start_line, LogLevel::warning);
    }

    static std::string why(const std::vector<FollowedKey>& result) {
        if (result.empty() || result[0].note.empty()) return "the keyboard cannot take keys";
        return result[0].note;
    }

    // The line on a start key that does not work as asked, or empty.
    static std::string start_key_line(const std::vector<FollowedKey>& result) {
        if (result.empty()) return {};
        const FollowedKey& k = result[0];
        if (!k.events) return "Start key " + unicode_upper(k.name) + " cannot be followed: " + why(result) + ".";
        if (!k.taken)
            return "Start key " + unicode_upper(k.name) + " is not kept from the window in front: " + why(result) + ".";
        return {};
    }

    // The run's stop key is known from start() on (a key-down before the
    // worker takes the key over counts); the keyboard follows it from here.
    void set_run_phase(bool in_run) {
        {
            std::lock_guard lock(key_mutex);
            run_phase = in_run;
            stop_key_followed = stop_key_wakes = following_lost = following_ended = false;
        }
        follow_now();
    }

    void run_loop(const RunSettings& s, const std::stop_token& stop, const std::stop_token& key_stop_token,
                  Wakeup& wake) {
        std::size_t idx = 0;
        double next_interval = pick_next_interval(s, *random);
        RunClock::time_point next_fire = clock->now() + clock_seconds(next_interval);
        // The runtime counts from start(), as the statistics do.
        const RunClock::time_point limit_at = s.max_runtime_seconds > 0
                                                  ? started_at.load() + clock_seconds(double(s.max_runtime_seconds))
                                                  : RunClock::time_point::max();
        // A stop key held since before the run (the start key that is also
        // the stop key, pressed to start it) stops it only once it has been
        // let go of and pressed again.
        bool stop_key_was_up = false;
        // Taken apart at the first pass, so that a stop key that is no
        // combination ends the run as one the keyboard rejects does.
        std::vector<std::string> stop_keys;
        while (!stop.stop_requested()) {
            // Woken for it: the reasons to stop are looked at after the reset,
            // so that a STOP that came meanwhile is not lost.
            if (take_following_ended()) {
                wake.reset();
                if (stop.stop_requested()) break;
            }
            if (stop_keys.empty()) stop_keys = chord_keys(s.stop_key);
            const bool down = backend().is_chord_down(stop_keys);
            stop_key_was_up = stop_key_was_up || !down;
            if (key_stop_token.stop_requested() || (down && stop_key_was_up)) {
                log("Stop key '" + s.stop_key + "' detected", LogLevel::warning);
                break;
            }
            if (clock->now() >= limit_at) {
                log("Run limit reached: " + hours_minutes_seconds(s.max_runtime_seconds), LogLevel::success);
                break;
            }
            if (clock->now() >= next_fire) {
                const std::string& key = s.keys[idx % s.keys.size()];
                ++idx;
                std::string error;
                bool ok = false, delivered = true;
                try {
                    trigger_key_once(key, s);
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
                next_interval = pick_next_interval(s, *random);
                if (ok) {
                    presses.fetch_add(1);
                    const char* action = s.key_mode == KeyMode::hold ? "Held" : "Pressed";
                    log(std::string(action) + " '" + key + "'  | next in ~" + one_decimal(next_interval) + "s",
                        LogLevel::info);
                } else if (!delivered) {
                    not_delivered.fetch_add(1);
                    log(("Key '" + key + "' not delivered: ").append(error), LogLevel::warning);
                } else {
                    log("Key action error: " + error, LogLevel::error);
                }
                tick_stats();
                if (ok && s.max_presses > 0 && presses.load() >= s.max_presses) {
                    const std::int64_t n = presses.load();
                    log("Run limit reached: " + std::to_string(n) + (n == 1 ? " press" : " presses"),
                        LogLevel::success);
                    break;
                }
                next_fire = clock->now() + clock_seconds(next_interval);
            }
            pause_until(std::min(next_fire, limit_at), wake);
        }
    }

    void run(const RunSettings& s, const std::stop_token& stop, const std::stop_token& key_stop_token,
             Wakeup& wake) {
        status(RunStatus::running);
        log("Engine started", LogLevel::success);
        log("Stop key: " + unicode_upper(s.stop_key), LogLevel::warning);
        log("Keys: " + join(s.keys, ", "), LogLevel::highlight);
        log("Key mode: " + std::string(to_text(s.key_mode)), LogLevel::highlight);
        if (s.key_mode == KeyMode::hold)
            log("Hold: " + std::to_string(s.hold_duration_ms) + "ms \u00b1 " + std::to_string(s.hold_jitter_pct) + "%",
                LogLevel::info);
        log("Interval mode: " + std::string(to_text(s.interval_mode)), LogLevel::highlight);
        try {
            set_run_phase(true);
            run_loop(s, stop, key_stop_token, wake);
        } catch (const WayInLost& e) {
            std::string why = e.what();
            while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();
            log("Keys cannot be sent any more: " + why + ". Restart Morvane to send keys again.", LogLevel::error);
            if (keyboard.backend) keyboard.backend->release_all();
        } catch (const std::exception& e) {
            log(std::string("Engine crashed: ") + e.what(), LogLevel::error);
        } catch (...) {
            log("Engine crashed: unknown error", LogLevel::error);
        }
        try {
            // The start key again, before the window learns that the run ended.
            set_run_phase(false);
        } catch (...) {
            // Out of memory: the keys stay followed as they were.
        }
        status(RunStatus::stopped);
        tick_stats();
        log("Engine stopped", LogLevel::info);
    }

    void request_stop() {
        std::lock_guard lock(run_mutex);
        stop_source.request_stop();
        if (wake) wake->set();
    }

    void shutdown() noexcept {
        {
            std::lock_guard lock(key_target->m);
            key_target->core = nullptr;
        }
        request_stop();
        {
            std::lock_guard lock(callback_mutex);
            log_fn = [](const std::string&, LogLevel) {};
            status_fn = [](RunStatus) {};
            stats_fn = [](std::int64_t, std::int64_t) {};
        }
        {
            std::lock_guard lock(start_fn_mutex);
            start_fn = [] {};
            start_fn_closed = true;
        }
        {
            std::lock_guard lock(press_mutex);
            shut_down = true;
        }
        if (keyboard.backend) {
            std::lock_guard lock(follow_mutex);
            following_closed = true;
            if (!followed.empty()) {
                try {
                    keyboard.backend->follow_keys({}, {});
                } catch (...) {
                    // The keyboard is going: so are the keys it followed.
                }
                followed.clear();
            }
        }
        if (keyboard.backend) keyboard.backend->release_all();
    }
};

MorvaneEngine::MorvaneEngine(LogFn log_fn, StatusFn status_fn, StatsFn stats_fn, KeyboardFacility keyboard,
                             std::shared_ptr<RunClock> clock, std::shared_ptr<RandomSource> random)
    : _core(std::make_shared<Core>(std::move(log_fn), std::move(status_fn), std::move(stats_fn), std::move(keyboard),
                                   std::move(clock), std::move(random))) {}

MorvaneEngine::~MorvaneEngine() { shutdown(); }

void MorvaneEngine::start(const RunSettings& settings) {
    Core& c = *_core;
    if (!c.keyboard.present())
        throw std::runtime_error("Keyboard dependency missing: " + c.keyboard.missing_reason);
    {
        std::lock_guard lock(c.press_mutex);
        if (c.shut_down) throw std::runtime_error("The engine has shut down");
    }
    if (is_running()) {
        c.log("Engine already running", LogLevel::warning);
        return;
    }
    if (c.keyboard.reaches() == Reach::none)
        throw std::runtime_error(
            "Keys cannot be sent any more: the way in to the desktop was lost. Restart Morvane to send keys again.");
    if (settings.keys.empty()) throw std::invalid_argument("Keys list is empty.");
    std::stop_token stop, key_stop;
    const auto wake = std::make_shared<Wakeup>();
    {
        std::lock_guard lock(c.run_mutex);
        c.settings = settings;
        c.stop_source = std::stop_source();
        stop = c.stop_source.get_token();
        c.wake = wake;
    }
    {
        std::lock_guard lock(c.key_mutex);
        c.start_key = settings.start_key;
        c.run_stop_key = settings.stop_key;
        c.run_pass_stop_key = settings.pass_stop_key;
        c.stop_key_followed = c.stop_key_wakes = c.following_lost = c.following_ended = false;
        c.stop_key_went_down = false;
        c.key_stop = std::stop_source();
        key_stop = c.key_stop.get_token();
        c.key_wake = wake;
    }
    c.presses.store(0);
    c.not_delivered.store(0);
    c.started_at.store(c.clock->now());
    c.started.store(true);
    c.running.store(true);
    try {
        // Detached and never joined: the thread owns a share of the Core, so
        // it never touches freed memory, and it never keeps the process alive.
        std::thread([core = _core, settings, stop, key_stop, wake] {
            try {
                core->run(settings, stop, key_stop, *wake);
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

void MorvaneEngine::set_start_key(const std::string& key, StartKeyFn on_press) {
    Core& c = *_core;
    {
        std::lock_guard lock(c.start_fn_mutex);
        if (c.start_fn_closed) return;
        c.start_fn = on_press ? std::move(on_press) : StartKeyFn([] {});
    }
    {
        std::lock_guard lock(c.key_mutex);
        c.start_key = key;
    }
    c.follow_now();
}

void MorvaneEngine::stop() { _core->request_stop(); }

bool MorvaneEngine::is_running() const { return _core->running.load(); }

void MorvaneEngine::trigger_key_once(const std::string& k, const RunSettings& settings) {
    _core->trigger_key_once(k, settings);
}

std::vector<UnpressableKey> MorvaneEngine::unpressable_keys(const std::vector<std::string>& keys) const {
    if (!_core->keyboard.backend) return {};
    return morvane::unpressable_keys(*_core->keyboard.backend, keys);
}

RunSettings MorvaneEngine::settings() const {
    std::lock_guard lock(_core->run_mutex);
    return _core->settings;
}

std::int64_t MorvaneEngine::presses() const { return _core->presses.load(); }

std::int64_t MorvaneEngine::not_delivered() const { return _core->not_delivered.load(); }

std::int64_t MorvaneEngine::runtime_seconds() const { return _core->runtime_seconds(); }

const KeyboardFacility& MorvaneEngine::keyboard() const { return _core->keyboard; }

void MorvaneEngine::shutdown() noexcept { _core->shutdown(); }

}  // namespace morvane
