#pragma once
// Closing the window on the program's own initiative (a termination signal,
// the end of the session), the way the close button does it.

class QWidget;

namespace morvane {

class AppUI;

// Dismisses the open dialogs first, each as its Cancel or No would (the code
// that opened one still runs on and uses the window once it returns), then
// closes the window: the run stops, held keys are let go, nothing is saved.
void close_orderly(AppUI* window);

}  // namespace morvane
