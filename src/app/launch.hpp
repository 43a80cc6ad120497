#pragma once
// The program entry's work: the command line, the one instance per settings
// folder, and the main window.

#include <QString>

namespace morvane {

// `prepare_display` runs once, right after the window's application object
// is made and before any window (DPI awareness on Windows: after Qt's own
// per-monitor request, see dpi.hpp). On Windows the arguments are read from
// the process's own wide command line (command_line.hpp), `argv` only where
// that fails.
int launch(int argc, char** argv, void (*prepare_display)());

// Text for a terminal, where it may hold what came from outside (a profile
// name, an option, a path): control characters are shown as escapes ("\n",
// "\t", "\r", "\x1b", "\u009b") instead of reaching the terminal, which
// would obey them. Every line the command line prints goes through it.
QString terminal_safe(const QString& text);

}  // namespace morvane
