#pragma once

namespace morvane {

// Asks Windows for system DPI awareness; does nothing elsewhere. Every
// failure is ignored.
void make_dpi_aware() noexcept;

}  // namespace morvane
