#include "dpi.hpp"

#include <windows.h>

namespace morvane {

void make_dpi_aware() noexcept {
    // Looked up at run time: Shcore.dll is missing before Windows 8.1.
    HMODULE shcore = LoadLibraryW(L"Shcore.dll");
    if (!shcore) return;
    using SetAwareness = HRESULT(WINAPI*)(int);
    auto fn = reinterpret_cast<SetAwareness>(
        reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness")));
    if (fn) fn(1);  // PROCESS_SYSTEM_DPI_AWARE; the result does not matter
}

}  // namespace morvane
