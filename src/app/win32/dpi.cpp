#include "app/dpi.hpp"
#include "app/win32/dpi_win32.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace morvane {

bool call_set_process_dpi_awareness(const wchar_t* library) noexcept {
    // Looked up at run time: Shcore.dll and its SetProcessDpiAwareness only
    // exist from Windows 8.1 on.
    HMODULE module = LoadLibraryW(library);
    if (!module) return false;
    using SetAwareness = HRESULT(WINAPI*)(int);
    auto fn = reinterpret_cast<SetAwareness>(reinterpret_cast<void*>(GetProcAddress(module, "SetProcessDpiAwareness")));
    // 1 is PROCESS_SYSTEM_DPI_AWARE. A second call fails with
    // E_ACCESSDENIED, which changes nothing, so the result is ignored.
    if (fn) fn(1);
    // The awareness belongs to the process, not to the library.
    FreeLibrary(module);
    return fn != nullptr;
}

void make_dpi_aware() noexcept { call_set_process_dpi_awareness(L"Shcore.dll"); }

}  // namespace morvane
