#pragma once
// Whether the test runs under wine, for the few cases that wine cannot
// carry out as Windows does (each skip names the limit).

#if defined(_WIN32)
#include <windows.h>
#endif

namespace morvane::testing {

inline bool running_under_wine() {
#if defined(_WIN32)
    // Wine exports wine_get_version from its ntdll; Windows does not.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace morvane::testing
