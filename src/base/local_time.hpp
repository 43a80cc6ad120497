#pragma once
// The local time of day, for the engine's log lines and the names of kept
// copies of a damaged settings file. One file per platform (posix/, win32/),
// because the thread-safe conversion has a different name on each.

#include <ctime>

namespace morvane {

// Broken-down local time of `t`; safe to call from any thread.
std::tm local_tm(std::time_t t);

}  // namespace morvane
