// Linux sleeps to the microsecond (high-resolution timers, a slack of 50 µs
// by default): a plain sleep is fine enough.

#include "engine/fine_wait.hpp"

#include <thread>

namespace morvane {

void fine_wait(std::chrono::nanoseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    // sleep_until on the steady clock: a wake-up by a signal sleeps on.
    std::this_thread::sleep_until(until);
}

const char* fine_wait_kind() { return "sleep"; }

}  // namespace morvane
