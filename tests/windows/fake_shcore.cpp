// A stand-in for Shcore.dll that remembers the awareness it was asked for,
// so the tests can see the value the entry passes.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {
int recorded = -1;
}

extern "C" __declspec(dllexport) HRESULT WINAPI SetProcessDpiAwareness(int value) {
    recorded = value;
    return S_OK;
}

extern "C" __declspec(dllexport) int morvane_recorded_awareness() { return recorded; }
