#pragma once

namespace morvane {

// Asks Windows for system DPI awareness; does nothing elsewhere. Every
// failure is ignored. Called once the application object exists. The
// program's manifest (assets/morvane.manifest.in) already made the process
// per-monitor (v2) aware, as Qt 6 would; Windows takes only the first
// setting, so neither Qt's request nor this one changes anything there. It
// makes a process left unaware (a copy of the program without its manifest)
// at least system aware.
void make_dpi_aware() noexcept;

}  // namespace morvane
