#pragma once
// The local time of day for the engine's log lines. Implemented once per
// platform (local_time_posix.cpp, local_time_win32.cpp), because the
// thread-safe conversion has a different name on each.

#include <ctime>

namespace morvane {

// Broken-down local time of `t`; safe to call from any thread.
std::tm local_tm(std::time_t t);

}  // namespace morvane
