/*
 * Starts the recorder window as a client of a compositor and turns the lines it prints into key
 * events and a focus flag. A reader thread waits on the recorder's output and on a wake pipe, and
 * stores what it parses under the mutex. The test's thread polls copies of that state through the
 * wait methods. The wake pipe lets the destructor end the thread while the recorder is still
 * running.
 */
#include "recorder_client.hpp"

#include <cstdio>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace morvane::e2e::wayland {

namespace {

// Two digits make one byte: "c3a9" becomes the two bytes of "é". "-" stands for no text, which
// keeps the field from vanishing between the spaces.
std::string unhex(const std::string& hex) {
    if (hex == "-") return {};
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Works because both processes read the same steady clock, so these times compare directly with
// the test's Clock::now().
Clock::time_point from_ns(long long ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); }

}  // namespace

WaylandRecorder::WaylandRecorder(const Compositor& compositor, const std::string& exe) {
    _log_path = compositor.dir() + "/recorder.log";
    if (pipe(_wake) != 0) throw std::runtime_error("pipe failed");
    Env env = with(compositor.client_env(), "QT_QPA_PLATFORM", "wayland");
    _process = std::make_unique<ChildProcess>(std::vector<std::string>{exe}, env, _log_path, true);
    // Started last, since read_loop() uses both the process and the wake pipe from its first line.
    _reader = std::thread([this] { read_loop(); });
}

WaylandRecorder::~WaylandRecorder() {
    // Wakes the poll in read_loop(). The thread is joined before the process and the pipe go,
    // because it still reads from their descriptors.
    if (_wake[1] >= 0) (void)!write(_wake[1], "x", 1);
    if (_reader.joinable()) _reader.join();
    _process.reset();
    for (int fd : _wake)
        if (fd >= 0) close(fd);
}

void WaylandRecorder::read_loop() {
    std::string pending;
    pollfd fds[2] = {{_process->read_fd(), POLLIN, 0}, {_wake[0], POLLIN, 0}};
    for (;;) {
        // An interrupted poll (EINTR) is simply tried again.
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        // A hang-up is read as well: output still in the pipe comes first, then read() returns 0
        // and the loop ends.
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        const ssize_t n = read(fds[0].fd, buf, sizeof buf);
        if (n <= 0) return;
        pending.append(buf, std::size_t(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            std::istringstream in(line);
            std::string what;
            in >> what;
            std::lock_guard lock(_m);
            // Every line is kept, also those that are no event, such as "shown", so that log() can
            // print them.
            _lines += line + "\n";
            if (what == "focus") {
                std::string state;
                in >> state;
                _focused = state == "in";
            } else if (what == "press" || what == "release") {
                WaylandKey k;
                std::string sym, text;
                long long ns = 0;
                in >> sym >> k.scan_code >> ns >> text >> k.stamp;
                k.press = what == "press";
                // The keysym is printed in hex and the scan code in decimal: "press 61 38 ..." is
                // keysym 0x61, code 38.
                k.keysym = std::uint32_t(std::stoul(sym, nullptr, 16));
                k.text = unhex(text);
                k.at = from_ns(ns);
                _events.push_back(std::move(k));
            }
        }
    }
}

bool WaylandRecorder::focused() const {
    std::lock_guard lock(_m);
    return _focused;
}

bool WaylandRecorder::wait_focused(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (!focused() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return focused();
}

std::vector<WaylandKey> WaylandRecorder::events() const {
    std::lock_guard lock(_m);
    return _events;
}

bool WaylandRecorder::wait_events(std::size_t n, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (events().size() < n && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Counts presses and releases alike, so one whole tap is two events.
    return events().size() >= n;
}

std::string WaylandRecorder::log() const {
    std::ifstream in(_log_path, std::ios::binary);
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Taken only after the file is read, so the reader thread is not held up by the disk.
    std::lock_guard lock(_m);
    return "recorder output:\n" + _lines + "recorder stderr:\n" + err;
}

std::string dump(const std::vector<WaylandKey>& events) {
    std::string out;
    if (events.empty()) return "  (no key events)\n";
    // Both offsets count from the first event, each on its own clock: `at` is when the recorder
    // got the event, the stamp is the compositor's. An event read 31.9 ms after the first shows
    // +31 ms.
    const auto t0 = events.front().at;
    for (const auto& e : events) {
        char line[200];
        std::snprintf(line, sizeof line, "  %-7s keysym 0x%x code %u text '%s' +%lld ms (stamped +%ld ms)\n",
                      e.press ? "press" : "release", e.keysym, e.scan_code, e.text.c_str(),
                      (long long)std::chrono::duration_cast<std::chrono::milliseconds>(e.at - t0).count(),
                      stamp_ms(events.front().stamp, e.stamp));
        out += line;
    }
    return out;
}

}  // namespace morvane::e2e::wayland
