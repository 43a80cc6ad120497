// Holds wine's desktop open for a whole test run. wineserver closes a
// virtual desktop one second after its last program left, and a program
// that starts just then finds no desktop: every window it makes fails
// (CreateWindowEx), and a window test fails for no fault of its own. This
// program is a user of the desktop from start to end, with a window that is
// never shown and refuses WM_CLOSE. scripts/test-windows starts it; the end
// of the wine server ends it.

#include "support/win32.hpp"

namespace {

LRESULT CALLBACK anchor_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_CLOSE || msg == WM_QUERYENDSESSION) return msg == WM_QUERYENDSESSION ? TRUE : 0;
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = anchor_proc;
    wc.hInstance = instance;
    wc.lpszClassName = L"MorvaneWineDesktopAnchor";
    if (!RegisterClassW(&wc)) return 1;
    // Not shown, never in front: no test sees it.
    if (!CreateWindowExW(WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, instance,
                         nullptr))
        return 1;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return 0;
}
