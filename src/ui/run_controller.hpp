#pragma once
// What the window's cards act through. The controller owns the profile
// store and the engine, holds the form's values (the settings card's inputs
// hold them once bound) and carries out START, STOP, TEST and the profile
// operations, each of which says what it came to. It logs what went well;
// a failure goes back to the card that asked, which tells the user (a box,
// then the log line) or, for a command-line request, answers with it. The
// engine's reports and every log line reach the cards as its signals, on
// the GUI thread and in posting order.

#include "engine/enums.hpp"
#include "engine/keyboard_backend.hpp"
#include "engine/run_settings.hpp"
#include "ui/input_rules.hpp"
#include "ui/window/gui_post.hpp"
#include "ui/window/vars.hpp"

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace morvane {

class MorvaneEngine;
class ProfileStore;
struct TestLane;

// A store being made on another thread (see launch_store_load).
using StoreLoad = std::future<std::unique_ptr<ProfileStore>>;
// Starts making the store (of get_config_path()'s file) on a thread of its
// own, so that reading a large file overlaps the start of the window. Only
// for the process that may write the file (it holds the instance lock).
// Throws StorageError when the path cannot be had.
StoreLoad launch_store_load();

// The form's values as the settings card shows them, bound to its inputs
// (until then they hold the values themselves).
struct FormVars {
    TextVar keys, stop_key, key_mode, hold_duration_ms, hold_jitter_pct, interval_mode;
    TextVar interval_fixed, interval_min, interval_max, smart_base, smart_jitter_pct;
    BoolVar auto_start;
    TextVar max_presses, max_runtime_seconds, start_key;
    BoolVar pass_stop_key;

    FormText text() const;
};

// What SAVE, SAVE AS…, DELETE or a pick in the list came to.
struct ProfileOutcome {
    enum class Kind {
        done,
        skipped,  // nothing to do: a run lasts, or the user said no
        refused,  // not allowed; `message` says why
        failed,   // `message` is the error
    };
    Kind kind = Kind::done;
    QString message;
    // Failed on the form itself (an empty key list or stop key), not on the
    // settings file.
    bool form_fault = false;

    bool done() const { return kind == Kind::done; }
};

// What START came to.
struct StartOutcome {
    enum class Kind {
        started,
        refused,  // a run lasts already, or the caller may not start now
        failed,   // the form, the settings file or the engine; `reason` is the error
    };
    Kind kind = Kind::started;
    QString reason;

    bool started() const { return kind == Kind::started; }
};

// What STOP came to.
enum class StopOutcome { stopping, not_running };

// What TEST came to at once; the key action itself ends later, on a worker,
// and its outcome is logged then (test_finished follows).
struct TestOutcome {
    enum class Kind {
        started,  // the key action runs, or waits behind the one before it
        failed,   // the form; `error` is logged already
    };
    Kind kind = Kind::started;
    QString error;
};

// The figures of the current run, or of the last one.
struct RunFigures {
    bool running = false;
    std::int64_t presses = 0;
    std::int64_t not_delivered = 0;
    std::int64_t runtime_seconds = 0;
};

class RunController : public QObject {
    Q_OBJECT
public:
    // Creates the store first, which finds, repairs and rewrites the
    // settings file; throws when it cannot (the window is then never built).
    // Given a store that another thread is making, the first use of the
    // store waits for it and throws its error.
    explicit RunController(KeyboardFacility keyboard, QObject* parent = nullptr);
    RunController(KeyboardFacility keyboard, StoreLoad store, QObject* parent = nullptr);
    ~RunController() override;

    // Waits for a store another thread is making; throws its error.
    void take_store();

    FormVars& form() { return _form; }
    const FormVars& form() const { return _form; }
    const KeyboardFacility& keyboard() const { return _keyboard; }

    // -- the log: callable from any thread; the line reaches lines_logged.
    void log(const QString& msg, LogLevel level = LogLevel::info);
    // CLEAR LOG: the lines written so far go; "Log cleared" follows.
    void clear_log();
    // How many lines have been logged since the controller was made.
    std::int64_t lines_logged_so_far() const { return _lines_logged.load(); }

    // -- the engine's reports, callable from any thread: each posts one step.
    void set_status(RunStatus status);
    void update_stats(std::int64_t presses, std::int64_t runtime_sec);

    // -- state, on the GUI thread.
    bool running() const;
    // The status as last reported (STOPPED until the first report).
    RunStatus status() const { return _status; }
    // While a run lasts as reported, or a TEST's key action is under way.
    bool inputs_locked() const { return _status == RunStatus::running || _testing; }
    bool testing() const { return _testing; }
    RunFigures figures() const;
    // The presses limit of the current (or last) run; 0: none.
    std::int64_t presses_limit() const;
    QString active_profile() const;
    QStringList profiles() const;

    // -- the profiles.
    // The store's active profile into the form, and the list shown anew; a
    // profile the store cannot convert shows the default settings (logged).
    void load_active_profile();
    // A pick in the list (also of the one shown): the store's active
    // profile, then the form. Failed: nothing changed in the window.
    ProfileOutcome select_profile(const QString& name);
    // SAVE: the form into the active profile; skipped while a run lasts.
    ProfileOutcome save_profile();
    // SAVE AS…: the form under `name` (trimmed; empty does nothing), which
    // becomes the active profile.
    ProfileOutcome save_profile_as(const QString& name);
    // DELETE of the active profile, once `confirm` says yes; the Default
    // profile is refused before it is asked.
    ProfileOutcome delete_profile(const std::function<bool(const QString& name)>& confirm);

    // -- the run.
    // The form's run settings read, the settings summary into the log, and
    // the engine started with them (the run keeps its own copy). Saves
    // nothing (START saves first, see ControlsPanel).
    StartOutcome start();
    StopOutcome stop();
    // The form's first key once, as the run would press it, on a worker of
    // its own: the window goes on painting and answering meanwhile, with the
    // inputs locked. A TEST while one is under way follows it.
    TestOutcome test();
    // Whether the active profile asks to be started at launch (logged so);
    // a profile that cannot be read is logged and not started.
    bool wants_autostart();

    // Cuts the engine off from the controller and lets go of every key still
    // held down (a TEST's too). The window calls it on its way out; the
    // destructor calls it too. Idempotent.
    void shutdown() noexcept;

signals:
    // Consecutive lines, each with its level; `skipped` lines posted just
    // before them never reached the window (the log holds only the newest).
    void lines_logged(const std::vector<GuiSteps::Line>& lines, std::int64_t skipped);
    void log_cleared();
    // The status as reported; inputs_locked_changed follows it.
    void status_changed(RunStatus status);
    void stats_changed(std::int64_t presses, std::int64_t runtime_sec);
    void inputs_locked_changed(bool locked);
    // Where keys go may have changed (the way in may be lost).
    void reach_changed();
    // The form shows another profile (or the same one anew).
    void form_loaded();
    // The profile names or the active one changed.
    void profiles_changed();
    void test_finished();
    // The start key went down while no run lasted (posted from the
    // keyboard's thread); the controls card starts as START does.
    void start_key_pressed();

private:
    // Runs `change` on the store; failed: its error, nothing else done.
    ProfileOutcome _change_store(const std::function<void()>& change);
    // START's summary; a start during a run says nothing of a first key.
    void _log_summary(const RunSettings& v, bool was_running);
    void _test_done(const QString& line, LogLevel level, bool check_reach);
    void _set_testing(bool testing);
    // The engine follows the start key of the profile as stored.
    void _follow_start_key(const std::string& key);

    // The store, once it is made (or waited for).
    ProfileStore& _the_store() const;

    KeyboardFacility _keyboard;
    mutable StoreLoad _store_load;
    mutable std::unique_ptr<ProfileStore> _store;
    // Shared with a TEST's worker, which may outlive the controller.
    std::shared_ptr<MorvaneEngine> _engine;
    std::shared_ptr<TestLane> _lane;
    FormVars _form;
    GuiSteps _steps;
    std::atomic<std::int64_t> _lines_logged{0};
    // The newest statistics report not yet shown; one step at a time shows
    // it, so a worker that reports faster than the window paints queues
    // nothing more.
    std::mutex _stats_m;
    std::int64_t _stats_presses = 0, _stats_runtime_sec = 0;
    bool _stats_posted = false;
    RunStatus _status = RunStatus::stopped;
    bool _testing = false;
    int _tests_waiting = 0;  // TEST key actions asked for and not yet ended
    // The last statistics report, for the runtime of a finished run.
    std::int64_t _last_presses = 0, _last_runtime_sec = 0;
};

}  // namespace morvane
