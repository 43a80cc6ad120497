#pragma once
// The test's side of the Wayland key recorder (recorder.cpp): starts it as a
// client of a compositor and collects what it prints.

#include "compositor.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvane::e2e::wayland {

using Clock = std::chrono::steady_clock;

struct WaylandKey {
    bool press = false;
    std::uint32_t keysym = 0;     // as the recorder's keymap gives it
    std::uint32_t scan_code = 0;  // the native (xkb) keycode
    std::string text;             // the event's text, UTF-8
    Clock::time_point at;         // when the recorder received it
    std::uint32_t stamp = 0;      // the event's own time stamp, ms of the compositor's clock (see recorder.cpp)
};

// Milliseconds from stamp `from` to stamp `to`, across the 32-bit wrap.
inline long stamp_ms(std::uint32_t from, std::uint32_t to) { return static_cast<std::int32_t>(to - from); }

class WaylandRecorder {
public:
    // Starts the recorder on `compositor`; throws std::runtime_error when it
    // cannot be started.
    WaylandRecorder(const Compositor& compositor, const std::string& exe);
    ~WaylandRecorder();
    WaylandRecorder(const WaylandRecorder&) = delete;
    WaylandRecorder& operator=(const WaylandRecorder&) = delete;

    // True once the window holds the keyboard focus.
    bool wait_focused(std::chrono::milliseconds timeout);
    bool focused() const;
    std::vector<WaylandKey> events() const;
    // Waits until at least `n` events have arrived.
    bool wait_events(std::size_t n, std::chrono::milliseconds timeout);
    // The recorder's stderr and whatever its lines said, for failure messages.
    std::string log() const;

private:
    void read_loop();

    std::string _log_path;
    std::unique_ptr<ChildProcess> _process;
    mutable std::mutex _m;
    std::vector<WaylandKey> _events;
    std::string _lines;
    bool _focused = false;
    int _wake[2] = {-1, -1};
    std::thread _reader;
};

// Readable lines of events, for failure messages.
std::string dump(const std::vector<WaylandKey>& events);

}  // namespace morvane::e2e::wayland
