#pragma once
// Records what an engine reports through its three callbacks, in order, and
// lets a test wait for a report or hold the worker inside one.

#include "engine/morvane_engine.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace morvane::testing {

struct Report {
    enum Kind { Log, Status, Stats } kind;
    std::string text;   // log line as received (with its time prefix) or status
    std::string level;  // log level
    std::int64_t presses = 0, runtime = 0;
    std::thread::id thread;
};

// A gate a callback can wait at until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard lock(_m);
        _open = true;
        _cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(_m);
        _cv.wait(lock, [&] { return _open; });
    }

private:
    std::mutex _m;
    std::condition_variable _cv;
    bool _open = false;
};

class Recorder {
public:
    // Called (outside the recorder's lock) for every report before it is
    // stored; a test can block the worker here.
    std::function<void(const Report&)> hook;

    LogFn log_fn() {
        return [this](const std::string& msg, LogLevel lvl) {
            add({Report::Log, msg, std::string(to_text(lvl)), 0, 0, {}});
        };
    }
    StatusFn status_fn() {
        return [this](RunStatus s) { add({Report::Status, std::string(to_text(s)), {}, 0, 0, {}}); };
    }
    StatsFn stats_fn() {
        return [this](std::int64_t p, std::int64_t r) { add({Report::Stats, {}, {}, p, r, {}}); };
    }

    std::vector<Report> all() const {
        std::lock_guard lock(_m);
        return _reports;
    }

    // Waits until pred(reports) holds; false after the timeout.
    bool wait_until(const std::function<bool(const std::vector<Report>&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        std::unique_lock lock(_m);
        return _cv.wait_for(lock, timeout, [&] { return pred(_reports); });
    }
    bool wait_for_log(const std::string& message, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        return wait_until([&](const auto& rs) { return count_logs(rs, message) > 0; }, timeout);
    }
    bool wait_for_stopped() { return wait_for_log("Engine stopped"); }

    static std::size_t count_logs(const std::vector<Report>& rs, const std::string& message) {
        std::size_t n = 0;
        for (const auto& r : rs)
            if (r.kind == Report::Log && message_of(r.text) == message) ++n;
        return n;
    }

    // The message of a log line without its "[HH:MM:SS] " prefix; a line
    // without that prefix comes back marked so that comparisons fail.
    static std::string message_of(const std::string& line) {
        static const std::regex prefix(R"(^\[([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\] )");
        std::smatch m;
        if (!std::regex_search(line, m, prefix)) return "<no time prefix> " + line;
        return line.substr(m.length(0));
    }

private:
    void add(Report r) {
        r.thread = std::this_thread::get_id();
        if (hook) hook(r);
        std::lock_guard lock(_m);
        _reports.push_back(std::move(r));
        _cv.notify_all();
    }

    mutable std::mutex _m;
    std::condition_variable _cv;
    std::vector<Report> _reports;
};

// A compact text of one report, for comparing whole sequences:
// "log success: Engine started", "status: RUNNING", "stats: 0".
inline std::string describe(const Report& r) {
    switch (r.kind) {
        case Report::Log: return "log " + r.level + ": " + Recorder::message_of(r.text);
        case Report::Status: return "status: " + r.text;
        case Report::Stats: return "stats: " + std::to_string(r.presses);
    }
    return {};
}

inline std::vector<std::string> describe(const std::vector<Report>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(describe(r));
    return out;
}

// Draws at chosen places between the bounds: the i-th draw gives
// lo + f * (hi - lo) with f the i-th fraction (cycled), so a test knows each
// interval and hold exactly.
class ScriptedRandom : public RandomSource {
public:
    explicit ScriptedRandom(std::vector<double> fractions = {0.5}) : _fractions(std::move(fractions)) {}
    void set(std::vector<double> fractions) {
        std::lock_guard lock(_m);
        _fractions = std::move(fractions);
        _next = 0;
    }
    double uniform(double lo, double hi) override {
        std::lock_guard lock(_m);
        const double f = _fractions[_next++ % _fractions.size()];
        return lo + f * (hi - lo);
    }
    std::size_t draws() const {
        std::lock_guard lock(_m);
        return _next;
    }

private:
    mutable std::mutex _m;
    std::vector<double> _fractions;
    std::size_t _next = 0;
};

// Polls until cond() holds; false after the timeout.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace morvane::testing
