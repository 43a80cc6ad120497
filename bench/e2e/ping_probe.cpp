#include "ping_probe.hpp"

#include "bench_kit.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <poll.h>

namespace morvane::bench {

namespace {

Display* dpy_of(void* p) { return static_cast<Display*>(p); }

// A window that is gone by the time a ping reaches the server is no reason
// to end the process (Xlib's default); the probe then hears no answer.
int ignore_error(Display*, XErrorEvent*) { return 0; }

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

double PingProbe::Rounds::worst() const {
    const double answered = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
    return std::max(answered, open_ms);
}

double PingProbe::Rounds::p99() const { return Stats{ms}.pct(0.99); }

PingProbe::PingProbe(unsigned long window, std::chrono::microseconds gap) : _window(window), _gap(gap) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        _error = "cannot open the X display";
        return;
    }
    _dpy = dpy;
    XSetErrorHandler(ignore_error);
    const Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
    Atom* protocols = nullptr;
    int count = 0;
    bool listed = false;
    if (XGetWMProtocols(dpy, window, &protocols, &count))
        listed = std::find(protocols, protocols + count, ping) != protocols + count;
    if (protocols) XFree(protocols);
    if (!listed) {
        _error = "the window does not list _NET_WM_PING in WM_PROTOCOLS";
        return;
    }
    // The answer goes to the root window for the window manager: Qt sends
    // it with StructureNotify and SubstructureRedirect; there is no window
    // manager under Xvfb, and a client that selects either mask on the
    // root hears it.
    XSelectInput(dpy, DefaultRootWindow(dpy), StructureNotifyMask | SubstructureNotifyMask);
    XSync(dpy, False);
    _ok = true;
    _thread = std::thread([this] { loop(); });
}

PingProbe::~PingProbe() {
    {
        std::lock_guard lock(_m);
        _quit = true;
    }
    if (_thread.joinable()) _thread.join();
    if (_dpy) XCloseDisplay(dpy_of(_dpy));
}

PingProbe::Rounds PingProbe::take() {
    std::lock_guard lock(_m);
    Rounds r;
    r.ms.swap(_ms);
    if (_in_flight) r.open_ms = ms_between(_sent, Clock::now());
    return r;
}

void PingProbe::hold(bool held) {
    std::lock_guard lock(_m);
    _held = held;
}

void PingProbe::loop() {
    Display* dpy = dpy_of(_dpy);
    const Window root = DefaultRootWindow(dpy);
    const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
    long seq = 0;
    auto next = Clock::now();
    pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
    for (;;) {
        {
            std::lock_guard lock(_m);
            if (_quit) return;
            if (!_in_flight && !_held && Clock::now() >= next) {
                XEvent ev{};
                ev.xclient.type = ClientMessage;
                ev.xclient.window = _window;
                ev.xclient.message_type = protocols;
                ev.xclient.format = 32;
                ev.xclient.data.l[0] = long(ping);
                // Where a window manager puts a timestamp: Qt hands it back
                // untouched, so it tells this ping's answer from an old one.
                ev.xclient.data.l[1] = ++seq;
                ev.xclient.data.l[2] = long(_window);
                XSendEvent(dpy, _window, False, NoEventMask, &ev);
                XFlush(dpy);
                _sent = Clock::now();
                _in_flight = true;
            }
        }
        if (XPending(dpy) == 0) {
            poll(&pfd, 1, 1);
            continue;
        }
        XEvent ev;
        XNextEvent(dpy, &ev);
        const auto at = Clock::now();
        if (ev.type != ClientMessage || ev.xclient.window != root || ev.xclient.message_type != protocols ||
            ev.xclient.data.l[0] != long(ping) || ev.xclient.data.l[1] != seq)
            continue;
        std::lock_guard lock(_m);
        if (!_in_flight) continue;
        _ms.push_back(ms_between(_sent, at));
        _in_flight = false;
        next = at + _gap;
    }
}

}  // namespace morvane::bench
