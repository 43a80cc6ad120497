#pragma once
// The system's requests to end the program, routed into the same orderly
// close as the window's close button: the termination signals (SIGTERM,
// SIGINT, SIGHUP) on POSIX; the end of the session (log-off, shut-down) and
// console close events on Windows. One implementation per platform.

#include <functional>

class QObject;

namespace morvane {

// From now on, the first request to end calls `close` on the GUI thread,
// which starts the window's own close. Where the system ends the process as
// soon as it has been told (the end of a Windows session), `release_keys`
// runs first, before the handler returns, and a save under way is waited
// for, so that no key stays down and the settings file is whole. A second request while
// closing ends the process at once. `owner` (a GUI-thread object) owns what
// is installed. Signals that were ignored when the program started (nohup)
// stay ignored.
void route_exit_requests(QObject* owner, std::function<void()> close, std::function<void()> release_keys);

}  // namespace morvane
