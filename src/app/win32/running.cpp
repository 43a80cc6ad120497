// The mutex packaging/windows/morvane.nsi looks for. "Local\": one per
// session, so another user's Morvane is none of this installer's business.
// Never closed: it goes with the process, however that ends.

#include "app/running.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace morvane {

void mark_running() noexcept { ::CreateMutexW(nullptr, FALSE, L"Local\\Brenholt.Morvane"); }

}  // namespace morvane
