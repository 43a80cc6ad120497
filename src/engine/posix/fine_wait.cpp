// Linux sleeps to the microsecond (high-resolution timers, a slack of 50 µs
// by default): a plain sleep is fine enough.

#include "engine/fine_wait.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace morvane {

void fine_wait(std::chrono::nanoseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    // sleep_until on the steady clock: a wake-up by a signal sleeps on.
    std::this_thread::sleep_until(until);
}

bool fine_wait(std::chrono::nanoseconds d, const std::stop_token& stop) {
    const auto until = std::chrono::steady_clock::now() + d;
    // A condition variable, which std::stop_token knows how to wake; its
    // timed wait is as fine as a sleep here.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_until(lock, stop, until, [] { return false; });
    return !stop.stop_requested();
}

const char* fine_wait_kind() { return "sleep"; }

}  // namespace morvane
