#pragma once
// How long a window's GUI thread keeps an outside client waiting: a
// connection and thread of its own send `_NET_WM_PING` to the window, as a
// window manager does to find a hung client, and time each answer. One ping
// is in flight at a time, the next a short gap after the answer, so a stall
// shows as one long round trip. Qt answers on the GUI thread from its X
// event handling, so a round trip holds everything that thread does in
// between: writing log lines, layout, painting.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvane::bench {

class PingProbe {
public:
    // The window must list _NET_WM_PING in its WM_PROTOCOLS; ok() says
    // whether it does and the probe runs.
    explicit PingProbe(unsigned long window, std::chrono::microseconds gap = std::chrono::milliseconds(2));
    ~PingProbe();
    PingProbe(const PingProbe&) = delete;
    PingProbe& operator=(const PingProbe&) = delete;

    bool ok() const { return _ok; }
    const std::string& error() const { return _error; }

    struct Rounds {
        std::vector<double> ms;  // round trips answered
        double open_ms = 0;      // the ping in flight: unanswered this long so far
        double worst() const;    // the longest of both
        double p99() const;
    };
    // What came since the last take (or the start).
    Rounds take();
    // While held, no new ping is sent: each costs the window's GUI thread a
    // little, which a CPU figure must not include.
    void hold(bool held);

private:
    void loop();

    void* _dpy = nullptr;
    unsigned long _window;
    std::chrono::microseconds _gap;
    bool _ok = false;
    std::string _error;
    std::mutex _m;
    std::vector<double> _ms;
    bool _in_flight = false;
    bool _held = false;
    std::chrono::steady_clock::time_point _sent;
    bool _quit = false;
    std::thread _thread;
};

}  // namespace morvane::bench
