#pragma once
// The program entry's work: the command line, the one instance per settings
// folder, and the main window.

namespace morvane {

// `prepare_display` runs once, right after the window's application object
// is made and before any window (DPI awareness on Windows: after Qt's own
// per-monitor request, see dpi.hpp). On Windows the arguments are read from
// the process's own wide command line (command_line.hpp), `argv` only where
// that fails.
int launch(int argc, char** argv, void (*prepare_display)());

}  // namespace morvane
