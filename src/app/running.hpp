#pragma once

namespace morvane {

// Marks this process as a running Morvane for as long as it lives, so that
// the Windows installer and uninstaller can tell that one runs before they
// touch its files (a named mutex of the user's session); does nothing
// elsewhere.
void mark_running() noexcept;

}  // namespace morvane
