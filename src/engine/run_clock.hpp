#pragma once
// Where the engine takes its time from. Due times, holds and the runtime
// are measured on the steady clock, which setting the system's time does
// not move; the wall clock only names the time of day in the log. The
// engine takes the real clock unless it is given another (the tests give
// one that runs in virtual time).

#include <chrono>
#include <memory>

namespace morvane {

class Wakeup;  // fine_wait.hpp

class RunClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~RunClock() = default;

    virtual time_point now() const = 0;
    virtual std::chrono::system_clock::time_point wall_now() const = 0;

    // Returns once `deadline` has come, never earlier, or as soon as `wake`
    // is set, whichever is first; false when it was the wake-up. Without
    // one it is a plain sleep. Safe to call from several threads at once.
    virtual bool sleep_until(time_point deadline, const Wakeup* wake) = 0;
};

// The system's clocks; sleeps through fine_wait. Never destroyed, like the
// worker that may be using it while the process ends.
std::shared_ptr<RunClock> real_clock();

// `s` seconds as a duration of the clock, at least 0 and at most a century,
// so that a time point plus any interval or hold stays in range.
RunClock::duration clock_seconds(double s);

}  // namespace morvane
