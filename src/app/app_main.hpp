#pragma once
// The body of the program entry, apart from main() so that tests can run it.

#include "engine/keyboard_backend.hpp"
#include "ui/run_controller.hpp"

#include <functional>
#include <optional>

class QApplication;

namespace morvane {

class AppUI;

// Called with the built window just before it is shown; an exit code ends
// the program there and then, without showing the window.
using WindowReady = std::function<std::optional<int>(AppUI&)>;

// Builds the main window and runs the event loop until the window is gone.
// When a construction step fails, shows the error in a message box titled
// "Morvane cannot start" (no window is shown) and returns 1.
// `store`, when given, is the store another thread is making.
int run_main_window(QApplication& app, KeyboardFacility keyboard, const WindowReady& ready = {},
                    StoreLoad store = {});

}  // namespace morvane
