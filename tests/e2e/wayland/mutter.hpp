#pragma once
// Headless GNOME for the tests: mutter as a Wayland compositor on a virtual
// monitor, on a session bus of its own where its RemoteDesktop interface
// lives; and the key recorder window as a child process on it.

#include "session_bus.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace morvane::e2e {

class HeadlessMutter {
public:
    HeadlessMutter();
    ~HeadlessMutter();
    HeadlessMutter(const HeadlessMutter&) = delete;
    HeadlessMutter& operator=(const HeadlessMutter&) = delete;

    bool ok() const { return _ok; }
    const std::string& error() const { return _error; }
    const std::string& bus_address() const { return _bus.address(); }
    const std::string& runtime_dir() const { return _runtime; }
    const std::string& display() const { return _display; }
    std::string log() const;

    // Points this process (and the children it starts later) at the
    // compositor and its bus, with no X display.
    void enter() const;

private:
    testing::SessionBus _bus;
    std::string _runtime, _display, _log;
    pid_t _pid = -1;
    bool _ok = false;
    std::string _error;
};

struct WaylandKey {
    bool down;
    std::uint32_t keysym;
    char32_t text;
    std::uint64_t compositor_ms;
    std::int64_t monotonic_us;  // when the recorder read it (CLOCK_MONOTONIC)
};

// The recorder program as a child, its lines read as they come. Started
// after enter().
class RecorderProcess {
public:
    explicit RecorderProcess(const std::string& exe);
    ~RecorderProcess();
    RecorderProcess(const RecorderProcess&) = delete;
    RecorderProcess& operator=(const RecorderProcess&) = delete;

    bool focused() const;
    bool lost_focus() const;  // it had the focus and another window took it
    bool wait_focused(std::chrono::milliseconds timeout) const;
    bool wait_lost_focus(std::chrono::milliseconds timeout) const;
    std::vector<WaylandKey> keys() const;
    std::string output() const;

private:
    void read_loop(int fd);

    pid_t _pid = -1;
    std::thread _reader;
    mutable std::mutex _m;
    std::string _output;
    bool _focused = false, _lost = false;
    std::vector<WaylandKey> _keys;
};

std::int64_t monotonic_us();
std::string dump(const std::vector<WaylandKey>& keys);

}  // namespace morvane::e2e
