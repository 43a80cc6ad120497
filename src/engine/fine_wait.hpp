#pragma once
// The worker's waits (a tap's 30 ms, a hold, the pause between passes) to
// the millisecond. A plain sleep on Windows lasts until a tick of the system
// timer, 15.6 ms apart unless some program asked for finer ones, so a 30 ms
// tap would last 31 to 47 ms and keys would come late. One implementation
// per platform (posix/, win32/).

#include <chrono>
#include <stop_token>

namespace morvane {

// Returns once `d` has passed, never earlier (measured on the steady clock).
void fine_wait(std::chrono::nanoseconds d);
// The same, or earlier as soon as a stop is requested through `stop`; false
// when it was the stop.
bool fine_wait(std::chrono::nanoseconds d, const std::stop_token& stop);

// How this thread's waits are timed, for the tests' figures: "sleep",
// "high-resolution timer" or "timer at 1 ms" (the system timer raised to
// 1 ms for the length of each wait).
const char* fine_wait_kind();

}  // namespace morvane
