#pragma once
// The program entry's work: the command line, the one instance per settings
// folder, and the main window.

namespace morvane {

// `prepare_display` runs once before the window's application object is
// made (DPI awareness on Windows).
int launch(int argc, char** argv, void (*prepare_display)());

}  // namespace morvane
