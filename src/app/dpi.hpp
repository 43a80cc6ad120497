#pragma once

namespace morvane {

// Asks Windows for system DPI awareness; does nothing elsewhere. Every
// failure is ignored. Called once the application object exists: Qt 6 has
// then made the process per-monitor (v2) aware, which Windows lets only the
// first request do, and this request changes nothing; it makes a process
// that Qt left unaware at least system aware.
void make_dpi_aware() noexcept;

}  // namespace morvane
