#pragma once
// The window's side of the requests that come over the instance socket or
// from its own command line: each does what the matching button does.

#include "remote/remote_protocol.hpp"
#include "remote/single_instance.hpp"

namespace morvane {

class AppUI;

// Carries out `request` on the GUI thread and answers through `reply`:
//   show    brings the window to the front;
//   start   picks the profile first when one is named (as a pick in the
//           list does), then does what START does; the answer is "refused"
//           with START's reason when it does not start;
//   stop    does what STOP does (nothing when no run is going);
//   toggle  start when stopped, stop when running;
//   status  "running <profile>" or "stopped <profile>", changing nothing.
// Writes one log line naming `origin` ("Remote start (command line)").
// An unknown profile is "bad" and changes nothing.
void carry_out(AppUI& ui, const remote::Request& request, const QString& origin, const Reply& reply);

// Raises the window above the others and gives it the focus.
void bring_to_front(AppUI& ui);

}  // namespace morvane
