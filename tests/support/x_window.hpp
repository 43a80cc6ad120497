#pragma once
// A mapped window of the test's own that holds the keyboard focus and reads
// the key events it gets, as an X client does: the keysym of an event is
// looked up in the keyboard mapping as the client holds it when it reads the
// event, which follows the server's notices of changes.
// Include it after gtest: Xlib's macros (None, Bool) clash with its names.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <optional>
#include <thread>

namespace morvane::testing {

class FocusedWindow {
public:
    explicit FocusedWindow(Display* d) : _d(d) {
        _win = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 150, 0, 0, 0);
        XSelectInput(d, _win, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapRaised(d, _win);
        XEvent ev;
        do XNextEvent(d, &ev);
        while (ev.type != MapNotify);
        XSetInputFocus(d, _win, RevertToParent, CurrentTime);
        XSync(d, False);
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        _focused = focus == _win;
        // Xlib loads its copy of the keyboard mapping at the first lookup
        // and asks for notices of changes then, with a request that waits
        // in the output buffer until the next flush: made here, so that a
        // change before the first key event is followed, as a client in its
        // event loop follows it.
        (void)XKeysymToKeycode(d, XK_a);
        XSync(d, False);
        // Nothing left over from mapping.
        while (XPending(d)) XNextEvent(d, &ev);
    }
    ~FocusedWindow() {
        XDestroyWindow(_d, _win);
        XSync(_d, False);
    }
    FocusedWindow(const FocusedWindow&) = delete;
    FocusedWindow& operator=(const FocusedWindow&) = delete;

    Window id() const { return _win; }
    bool focused() const { return _focused; }

    std::optional<XKeyEvent> next_key_event(std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            while (XPending(_d)) {
                XEvent ev;
                XNextEvent(_d, &ev);
                if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
                if (ev.type == KeyPress || ev.type == KeyRelease) return ev.xkey;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::nullopt;
    }

    // The keysym of an event as read now, on the first level (no modifier
    // held): what a client reading the event now makes of it.
    static KeySym keysym(XKeyEvent ev) { return XLookupKeysym(&ev, 0); }

private:
    Display* _d;
    Window _win = 0;
    bool _focused = false;
};

}  // namespace morvane::testing
