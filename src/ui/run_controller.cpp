#include "ui/run_controller.hpp"

#include "base/local_time.hpp"
#include "base/text.hpp"
#include "engine/morvane_engine.hpp"
#include "engine/key_chord.hpp"
#include "storage/profile_store.hpp"
#include "ui/cards/log_panel.hpp"
#include "ui/window/card_kit.hpp"

#include <QPointer>

#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace morvane {

// TEST's key actions run one after the other on a worker of their own. The
// worker may still be inside a hold when the window goes: it keeps the lane
// and the engine alive by itself, and hands its outcome back only while the
// controller is there to take it.
struct TestLane : std::enable_shared_from_this<TestLane> {
    std::mutex m;
    RunController* owner = nullptr;  // null once the controller is gone
    std::deque<std::function<void()>> jobs;
    bool working = false;

    // Throws when no worker can be started; the job is then dropped.
    void push(std::function<void()> job) {
        {
            std::lock_guard lock(m);
            if (!owner) return;
            jobs.push_back(std::move(job));
            if (working) return;
            working = true;
        }
        try {
            std::thread([lane = shared_from_this()] { lane->work(); }).detach();
        } catch (...) {
            std::lock_guard lock(m);
            jobs.clear();
            working = false;
            throw;
        }
    }

    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(m);
                if (jobs.empty()) {
                    working = false;
                    return;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }

    // Runs `step` on the GUI thread with the controller, if it is still there.
    template <typename F>
    void hand_back(F step) {
        std::lock_guard lock(m);
        if (!owner) return;
        RunController* c = owner;
        post_step(c, [c, step = std::move(step)] { step(*c); });
    }

    void close() {
        std::lock_guard lock(m);
        owner = nullptr;
        jobs.clear();
    }
};

namespace {

QString or_default(const std::string& s, std::string_view fallback) {
    return QString::fromStdString(s.empty() ? std::string(fallback) : s);
}

// Seconds for START's summary: whole ones plain, others to the hundredth
// (a smart interval's bounds are whole hundredths), with a point in any
// locale.
QString seconds_text(double s) {
    QString text = QString::number(s, 'f', 2);
    while (text.endsWith(QLatin1Char('0'))) text.chop(1);
    if (text.endsWith(QLatin1Char('.'))) text.chop(1);
    return text;
}

ProfileOutcome failed(const std::exception& e) {
    return {ProfileOutcome::Kind::failed, error_text(e), dynamic_cast<const ValidationError*>(&e) != nullptr};
}

}  // namespace

FormText FormVars::text() const {
    return {keys.get(),           stop_key.get(),       key_mode.get(),   hold_duration_ms.get(),
            hold_jitter_pct.get(), interval_mode.get(), interval_fixed.get(), interval_min.get(),
            interval_max.get(),   smart_base.get(),     smart_jitter_pct.get(), auto_start.get(),
            max_presses.get(),    max_runtime_seconds.get(), start_key.get(), pass_stop_key.get()};
}

StoreLoad launch_store_load() {
    // What the store needs of the environment is read here, on the calling
    // thread: the toolkit may change the environment while the store's
    // thread runs. The path, and the local time's rules (the name of a
    // damaged file's copy holds the time; they are read once).
    std::string path = get_config_path();
    local_tm(std::time(nullptr));
    return std::async(std::launch::async,
                      [path = std::move(path)]() mutable { return std::make_unique<ProfileStore>(std::move(path)); });
}

namespace {

StoreLoad store_made_here() {
    std::promise<std::unique_ptr<ProfileStore>> made;
    made.set_value(std::make_unique<ProfileStore>());
    return made.get_future();
}

}  // namespace

RunController::RunController(KeyboardFacility keyboard, QObject* parent)
    // The store finds, repairs and rewrites the settings file before
    // anything else; its errors end the construction.
    : RunController(std::move(keyboard), store_made_here(), parent) {}

RunController::RunController(KeyboardFacility keyboard, StoreLoad store, QObject* parent)
    : QObject(parent),
      _keyboard(std::move(keyboard)),
      _store_load(std::move(store)),
      _lane(std::make_shared<TestLane>()),
      // Lines waiting beyond what the log keeps could never be shown.
      _steps(
          this,
          [this](const std::vector<GuiSteps::Line>& lines, std::int64_t skipped) { emit lines_logged(lines, skipped); },
          kLogKeptLines) {
    _lane->owner = this;
    // The values the cards are first built with; load_active_profile
    // overwrites them.
    const RunSettings& d = run_defaults();
    _form.key_mode.set(mode_text(d.key_mode));
    _form.hold_duration_ms.set(QString::number(d.hold_duration_ms));
    _form.hold_jitter_pct.set(QString::number(d.hold_jitter_pct));
    _form.interval_mode.set(mode_text(d.interval_mode));
    _form.max_presses.set(QString::number(d.max_presses));
    _form.max_runtime_seconds.set(QString::number(d.max_runtime_seconds));
    // The engine reports through the controller's posting entry points.
    _engine = std::make_shared<MorvaneEngine>(
        [this](const std::string& msg, LogLevel level) { log(QString::fromStdString(msg), level); },
        [this](RunStatus status) { set_status(status); },
        [this](std::int64_t presses, std::int64_t runtime_sec) { update_stats(presses, runtime_sec); }, _keyboard);
}

RunController::~RunController() { shutdown(); }

void RunController::take_store() { _the_store(); }

ProfileStore& RunController::_the_store() const {
    if (!_store) {
        if (!_store_load.valid()) throw StorageError("The settings could not be loaded");
        _store = _store_load.get();  // rethrows the store's error
    }
    return *_store;
}

void RunController::shutdown() noexcept {
    // First of all: cut the engine off from the controller and let go of
    // every key still held, before anything goes away. A worker still inside
    // a hold keeps its own share of the engine.
    if (_engine) _engine->shutdown();
    _lane->close();
}

void RunController::log(const QString& msg, LogLevel level) {
    // Any thread: copy the arguments and queue; the queue keeps posting order.
    ++_lines_logged;
    _steps.post_line(msg, level);
}

void RunController::clear_log() {
    emit log_cleared();
    log(QStringLiteral("Log cleared"));
}

void RunController::set_status(RunStatus status) {
    // Called on the worker: copy and post.
    _steps.post([this, status] {
        _status = status;
        emit status_changed(status);
        emit reach_changed();  // a run that lost its way in ends with STOPPED
        emit inputs_locked_changed(inputs_locked());
        if (status == RunStatus::running) {
            log(QStringLiteral("=== Automation Started ==="), LogLevel::success);
        } else {
            log(QStringLiteral("=== Automation Stopped ==="), LogLevel::info);
        }
    });
}

void RunController::update_stats(std::int64_t presses, std::int64_t runtime_sec) {
    {
        std::lock_guard lock(_stats_m);
        _stats_presses = presses;
        _stats_runtime_sec = runtime_sec;
        if (_stats_posted) return;  // the step on its way shows these
        _stats_posted = true;
    }
    _steps.post([this] {
        {
            std::lock_guard lock(_stats_m);
            _last_presses = _stats_presses;
            _last_runtime_sec = _stats_runtime_sec;
            _stats_posted = false;
        }
        emit stats_changed(_last_presses, _last_runtime_sec);
    });
}

bool RunController::running() const { return _engine->is_running(); }

std::int64_t RunController::presses_limit() const { return _engine->settings().max_presses; }

void RunController::_follow_start_key(const std::string& key) {
    // On the keyboard's thread: post and return at once. The engine calls
    // it no more once shutdown has cut it off.
    _engine->set_start_key(key, [this] { _steps.post([this] { emit start_key_pressed(); }); });
}

RunFigures RunController::figures() const {
    RunFigures f;
    f.running = running();
    // The worker's counters are read as they are now; the runtime of a
    // finished run is the one it last reported.
    f.presses = f.running ? _engine->presses() : _last_presses;
    f.not_delivered = _engine->not_delivered();
    f.runtime_seconds = f.running ? _engine->runtime_seconds() : _last_runtime_sec;
    return f;
}

QString RunController::active_profile() const { return QString::fromStdString(_the_store().get_active_name()); }

QStringList RunController::profiles() const {
    const std::vector<std::string> names = _the_store().list_profiles();
    QStringList out;
    out.reserve(static_cast<qsizetype>(names.size()));
    for (const auto& n : names) out << QString::fromStdString(n);
    return out;
}

void RunController::load_active_profile() {
    const QString name = active_profile();
    Profile p;
    try {
        p = _the_store().get_profile(name.toStdString());
    } catch (const std::exception& e) {
        // A hand-edited profile the store cannot convert: show the default
        // settings so the window stays usable; SAVE then repairs the profile.
        p = Profile{};
        p.name = name.toStdString();
        log(QStringLiteral("Profile '%1' could not be read (%2); showing default settings")
                .arg(name, QString::fromStdString(e.what())),
            LogLevel::warning);
    }
    _form.keys.set(join_keys(p.keys));
    const RunSettings& d = run_defaults();
    _form.stop_key.set(or_default(p.stop_key, d.stop_key));
    _form.key_mode.set(or_default(p.key_mode, to_text(d.key_mode)));
    _form.hold_duration_ms.set(QString::number(p.hold_duration_ms));
    _form.hold_jitter_pct.set(QString::number(p.hold_jitter_pct));
    _form.interval_mode.set(or_default(p.interval_mode, to_text(d.interval_mode)));
    _form.interval_fixed.set(QString::number(p.interval_fixed));
    _form.interval_min.set(QString::number(p.interval_min));
    _form.interval_max.set(QString::number(p.interval_max));
    _form.smart_base.set(QString::number(p.smart_base));
    _form.smart_jitter_pct.set(QString::number(p.smart_jitter_pct));
    _form.auto_start.set(p.auto_start);
    _form.max_presses.set(QString::number(p.max_presses));
    _form.max_runtime_seconds.set(QString::number(p.max_runtime_seconds));
    _form.start_key.set(QString::fromStdString(p.start_key));
    _form.pass_stop_key.set(p.pass_stop_key);
    _follow_start_key(p.start_key);
    emit form_loaded();
    emit profiles_changed();
}

ProfileOutcome RunController::_change_store(const std::function<void()>& change) {
    try {
        change();
    } catch (const std::exception& e) {
        return failed(e);
    }
    return {};
}

ProfileOutcome RunController::select_profile(const QString& name) {
    ProfileOutcome o = _change_store([&] { _the_store().set_active(name.toStdString()); });
    if (!o.done()) return o;
    load_active_profile();
    log(QStringLiteral("Active profile changed to '%1'").arg(name), LogLevel::highlight);
    return o;
}

ProfileOutcome RunController::save_profile() {
    if (running()) return {ProfileOutcome::Kind::skipped, {}};
    const QString name = active_profile();
    std::string start_key;
    ProfileOutcome o = _change_store([&] {
        const Profile p = read_profile(_form.text(), name);
        start_key = p.start_key;
        _the_store().upsert_profile(p);
    });
    if (!o.done()) return o;
    _follow_start_key(start_key);
    log(QStringLiteral("Profile '%1' saved").arg(name), LogLevel::success);
    emit profiles_changed();
    return o;
}

ProfileOutcome RunController::save_profile_as(const QString& typed) {
    if (running()) return {ProfileOutcome::Kind::skipped, {}};
    const QString name = typed.trimmed();
    if (name.isEmpty()) return {ProfileOutcome::Kind::skipped, {}};
    // A failed write may still have changed the store's profiles or its
    // active name in memory; the list shows them once the failure is told.
    std::string start_key;
    ProfileOutcome o = _change_store([&] {
        const Profile p = read_profile(_form.text(), name);
        start_key = p.start_key;
        _the_store().upsert_profile(p);
        _the_store().set_active(name.toStdString());
    });
    if (!o.done()) return o;
    _follow_start_key(start_key);
    emit profiles_changed();
    log(QStringLiteral("Profile saved as '%1'").arg(name), LogLevel::success);
    return o;
}

ProfileOutcome RunController::delete_profile(const std::function<bool(const QString&)>& confirm) {
    if (running()) return {ProfileOutcome::Kind::skipped, {}};
    const QString name = active_profile();
    if (name == QLatin1String("Default"))
        return {ProfileOutcome::Kind::refused, QStringLiteral("Default profile cannot be deleted.")};
    // The question waits for the user; the event loop runs meanwhile.
    QPointer<RunController> alive(this);
    const bool yes = confirm(name);
    if (!alive || !yes) return {ProfileOutcome::Kind::skipped, {}};
    ProfileOutcome o = _change_store([&] { _the_store().delete_profile(name.toStdString()); });
    if (!o.done()) return o;
    load_active_profile();
    log(QStringLiteral("Profile '%1' deleted").arg(name), LogLevel::warning);
    return o;
}

void RunController::_log_summary(const RunSettings& v, bool was_running) {
    log(QStringLiteral("Settings applied:"), LogLevel::highlight);
    log(QStringLiteral("  • Keys: %1").arg(join_keys(v.keys)), LogLevel::info);
    log(QStringLiteral("  • Stop: %1").arg(QString::fromStdString(unicode_upper(v.stop_key))), LogLevel::warning);
    log(QStringLiteral("  • Key mode: %1").arg(mode_text(v.key_mode)), LogLevel::info);
    if (v.key_mode == KeyMode::hold)
        log(QStringLiteral("  • Hold: %1ms ± %2%").arg(v.hold_duration_ms).arg(v.hold_jitter_pct), LogLevel::info);
    log(QStringLiteral("  • Interval mode: %1").arg(mode_text(v.interval_mode)), LogLevel::info);
    if (!was_running) {
        // The first key comes one interval after the start; a random or
        // smart one is drawn by the worker later, so its range.
        const auto [low, high] = next_interval_bounds(v);
        const QString wait =
            low == high ? seconds_text(low) : QStringLiteral("%1–%2").arg(seconds_text(low), seconds_text(high));
        log(QStringLiteral("  • First key in %1 s").arg(wait), LogLevel::info);
        // Named once here, so that a typo shows before the first cycle; each
        // key's own error still comes when its turn is due.
        const std::string unpressable = unpressable_warning(_engine->unpressable_keys(v.keys));
        if (!unpressable.empty()) log(QString::fromStdString(unpressable), LogLevel::warning);
    }
    if (!_keyboard.stop_key_global) {
        // On Wayland the stop key is seen only through XWayland: say what
        // else stops a run while another window has the focus.
        log(QStringLiteral("  • To stop: the STOP button, the stop key while Morvane or another X11 window has the "
                           "focus, or 'morvane --stop' (or --toggle) bound to a desktop shortcut"),
            LogLevel::warning);
    }
}

StartOutcome RunController::start() {
    const bool was_running = running();
    try {
        // Everything is validated before the run is given its copy: all
        // eleven or none.
        const RunSettings v = read_form(_form.text());
        _log_summary(v, was_running);
        // During a run the engine logs its own warning and starts nothing.
        _engine->start(v);
    } catch (const std::exception& e) {
        return {StartOutcome::Kind::failed, error_text(e)};
    }
    if (was_running) return {StartOutcome::Kind::refused, QStringLiteral("Engine already running")};
    return {};
}

StopOutcome RunController::stop() {
    if (!running()) return StopOutcome::not_running;
    _engine->stop();
    return StopOutcome::stopping;
}

TestOutcome RunController::test() {
    RunSettings v;
    try {
        v = read_form(_form.text());
    } catch (const std::exception& e) {
        const QString error = error_text(e);
        log(QStringLiteral("Test failed: %1").arg(error), LogLevel::error);
        return {TestOutcome::Kind::failed, error};
    }
    const std::string key = v.keys.front();
    const bool hold = v.key_mode == KeyMode::hold;
    auto job = [engine = _engine, lane = _lane, key, hold, v] {
        const QString k = QString::fromStdString(key);
        QString line;
        LogLevel level = LogLevel::success;
        bool check_reach = false;
        try {
            engine->trigger_key_once(key, v);
            line = (hold ? QStringLiteral("Test held '%1'") : QStringLiteral("Test pressed '%1'")).arg(k);
        } catch (const KeyNotDelivered& e) {
            line = QStringLiteral("Test: key '%1' not delivered: %2").arg(k, error_text(e));
            level = LogLevel::warning;
        } catch (const std::exception& e) {
            line = QStringLiteral("Test failed: %1").arg(error_text(e));
            level = LogLevel::error;
            check_reach = true;  // TEST may be the first to find the way in lost
        }
        lane->hand_back([line, level, check_reach](RunController& c) { c._test_done(line, level, check_reach); });
    };
    try {
        _lane->push(std::move(job));
    } catch (const std::exception& e) {
        const QString error = error_text(e);
        log(QStringLiteral("Test failed: %1").arg(error), LogLevel::error);
        return {TestOutcome::Kind::failed, error};
    }
    ++_tests_waiting;
    _set_testing(true);
    return {};
}

void RunController::_test_done(const QString& line, LogLevel level, bool check_reach) {
    log(line, level);
    if (check_reach) emit reach_changed();
    if (--_tests_waiting == 0) _set_testing(false);
    emit test_finished();
}

void RunController::_set_testing(bool testing) {
    if (_testing == testing) return;
    _testing = testing;
    emit inputs_locked_changed(inputs_locked());
}

bool RunController::wants_autostart() {
    QString name;
    bool wanted = false;
    try {
        // From the store, not from the form.
        const std::string active = _the_store().get_active_name();
        wanted = _the_store().get_profile(active).auto_start;
        name = QString::fromStdString(active);
    } catch (const std::exception& e) {
        log(QStringLiteral("Auto-start error: %1").arg(error_text(e)), LogLevel::error);
        return false;
    }
    if (wanted) log(QStringLiteral("Auto-start enabled for '%1'. Starting…").arg(name), LogLevel::highlight);
    return wanted;
}

}  // namespace morvane
