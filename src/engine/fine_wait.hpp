#pragma once
// The worker's waits (a tap's 30 ms, a hold, the pause between passes) to
// the millisecond. A plain sleep on Windows lasts until a tick of the system
// timer, 15.6 ms apart unless some program asked for finer ones, so a 30 ms
// tap would last 31 to 47 ms and keys would come late. One implementation
// per platform (posix/, win32/).

#include <chrono>
#include <memory>

namespace morvane {

// What ends a worker's wait early: set from any thread, it wakes the wait
// under way at once and every later one, and stays set. A run has one.
// Waking is the setter's own call into the system (an event on Windows, a
// condition variable here), so that nothing the waiter does on its way
// out waits for the setter in turn.
class Wakeup {
public:
    struct Impl;  // per platform

    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    // From any thread.
    void set() noexcept;
    bool is_set() const noexcept;
    // Only by the waiter, and only before it looks again at every reason it
    // may have been set for: a set that comes after is kept.
    void reset() noexcept;

private:
    friend bool fine_wait(std::chrono::nanoseconds d, const Wakeup& wake);
    std::unique_ptr<Impl> _impl;
};

// Returns once `d` has passed, never earlier (measured on the steady clock).
void fine_wait(std::chrono::nanoseconds d);
// The same, or earlier as soon as `wake` is set; false when it was the
// wake-up.
bool fine_wait(std::chrono::nanoseconds d, const Wakeup& wake);

// How this thread's waits are timed, for the tests' figures: "sleep",
// "high-resolution timer" or "timer at 1 ms" (the system timer raised to
// 1 ms for the length of each wait).
const char* fine_wait_kind();

}  // namespace morvane
