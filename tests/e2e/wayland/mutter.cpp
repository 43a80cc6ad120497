/*
 * Runs a headless mutter on a bus and runtime folder of its own, and a key recorder as a child
 * whose output a thread parses. HeadlessMutter does all its waiting in the constructor and leaves
 * the outcome in ok() and error(). enter() then rewrites this process's environment, which
 * RecorderProcess copies when it spawns its child, so the order is compositor, enter(), recorder.
 * The reader thread fills the output, the focus flags and the keys under one mutex, and the
 * accessors copy them out under the same mutex.
 */
#include "mutter.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace morvane::e2e {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::int64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds are cut, not rounded: 12 s and 345678900 ns give 12345678.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string dump(const std::vector<WaylandKey>& keys) {
    std::string out;
    char buf[96];
    for (const auto& k : keys) {
        std::snprintf(buf, sizeof buf, "  %s %#x '%#x' @%llu\n", k.down ? "down" : "up  ", k.keysym,
                      static_cast<unsigned>(k.text), static_cast<unsigned long long>(k.compositor_ms));
        out += buf;
    }
    return out;
}

namespace {

// The current environment with `set` applied and `drop` removed.
std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& set,
                                     const std::vector<std::string>& drop) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool skip = false;
        for (const auto& d : drop) skip = skip || d == name;
        // The inherited entry of a name in `set` is left out, so the one appended below is the
        // only one.
        for (const auto& s : set) skip = skip || s.first == name;
        if (!skip) out.push_back(entry);
    }
    // Appended after the filter, so a name in both lists ends up set.
    for (const auto& s : set) out.push_back(s.first + "=" + s.second);
    return out;
}

// Starts args[0], looked up in this process's PATH, and returns its pid or -1. The pointer arrays
// borrow the strings of `args` and `env`, which must stay unchanged until posix_spawnp returns.
// With a negative `out_fd` the child keeps this process's stdout and stderr.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd) {
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_fd >= 0) {
        // The copies made by dup2 do not carry close-on-exec, so the child keeps 1 and 2 while the
        // O_CLOEXEC original closes at exec.
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
    }
    pid_t pid = -1;
    const int r = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return r == 0 ? pid : -1;
}

// Asks with SIGTERM, polls for 100 x 20 ms, about 2 s, then kills and reaps. The pid becomes -1
// once the child is reaped, so a second call does nothing and cannot signal a process that was
// given the same number later.
void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// Whether the bus name has an owner, asked with the bus's own tool.
bool name_owned(const std::string& address, const char* name) {
    const std::string cmd = "DBUS_SESSION_BUS_ADDRESS='" + address +
                            "' dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                            "org.freedesktop.DBus.NameHasOwner string:" + name + " 2>/dev/null | grep -q 'boolean true'";
    // The pipeline's status is grep's, so a bus that does not answer counts as "no owner" just
    // like a false reply.
    return std::system(cmd.c_str()) == 0;
}

}  // namespace

HeadlessMutter::HeadlessMutter() {
    if (!_bus.ok()) {
        _error = _bus.error();
        return;
    }
    char tmpl[] = "/tmp/morvane-mutter-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        _error = "mkdtemp failed";
        return;
    }
    _runtime = tmpl;  // mkdtemp makes it 0700, as a runtime folder must be
    _display = "wayland-morvane";
    _log = _runtime + "/mutter.log";
    // If the log cannot be opened, fd is -1 and spawn() leaves mutter's output on this process's
    // own.
    const int fd = ::open(_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    _pid = spawn({"mutter", "--headless", "--virtual-monitor", "1280x720", "--wayland", "--no-x11",
                  "--wayland-display", _display},
                 environment({{"DBUS_SESSION_BUS_ADDRESS", _bus.address()}, {"XDG_RUNTIME_DIR", _runtime}},
                             {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"}),
                 fd);
    if (fd >= 0) ::close(fd);
    if (_pid < 0) {
        _error = "cannot start mutter (install the Debian package mutter)";
        return;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        // Checked before the socket, so a mutter that exits early is reported at once with its log
        // rather than after 30 s. This waitpid reaps it, hence the reset of _pid: the destructor
        // must not signal that number.
        if (::waitpid(_pid, nullptr, WNOHANG) == _pid) {
            _pid = -1;
            _error = "mutter ended at start:\n" + log();
            return;
        }
        // Both are needed: clients connect through the socket, and the tests' input goes through
        // the bus name. Either may come up first.
        if (fs::exists(_runtime + "/" + _display) && name_owned(_bus.address(), "org.gnome.Mutter.RemoteDesktop")) {
            _ok = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    _error = "mutter did not come up within 30 s:\n" + log();
}

HeadlessMutter::~HeadlessMutter() {
    // mutter has to be gone before its folder, which holds its socket and log, is removed. The bus
    // is a member and so is destroyed after this body, outliving mutter.
    stop(_pid);
    if (!_runtime.empty()) {
        std::error_code ec;
        fs::remove_all(_runtime, ec);
    }
}

// Reads the file anew on each call, so it shows what mutter has written up to now; it is empty
// when there is no file.
std::string HeadlessMutter::log() const {
    std::ifstream in(_log);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void HeadlessMutter::enter() const {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", _bus.address().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", _runtime.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", _display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "wayland", 1);
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    ::unsetenv("DISPLAY");
}

RecorderProcess::RecorderProcess(const std::string& exe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // The parent's write end is closed right after this. Otherwise read_loop() would never see end
    // of file, and the destructor would hang in join().
    _pid = spawn({exe}, environment({}, {}), fds[1]);
    ::close(fds[1]);
    // The thread takes over the read end and closes it when read_loop() finishes.
    _reader = std::thread([this, fd = fds[0]] { read_loop(fd); });
}

RecorderProcess::~RecorderProcess() {
    // Stopping the child closes its end of the pipe, which is what ends read_loop(); joining first
    // would wait for a recorder that is still running.
    stop(_pid);
    if (_reader.joinable()) _reader.join();
}

void RecorderProcess::read_loop(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        // A read may end in the middle of a line or hold several; the unfinished rest stays in
        // `pending` for the next read.
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            std::lock_guard lock(_m);
            _output += line + "\n";
            if (line == "focused") {
                _focused = true;
            } else if (line == "unfocused") {
                // _lost is set only after a focus and is never cleared, so an "unfocused" before
                // the first "focused" does not count, and a short loss is still seen by a later
                // poll.
                if (_focused) _lost = true;
                _focused = false;
            } else if (line.rfind("key ", 0) == 0) {
                char what[8] = {};
                unsigned keysym = 0, text = 0;
                unsigned long long ms = 0;
                long long us = 0;
                // "key down 61 61 1234 5678" gives keysym 0x61, text 0x61, 1234 ms and 5678 us. A
                // line with fewer than five fields adds no key but stays in _output.
                if (std::sscanf(line.c_str(), "key %7s %x %x %llu %lld", what, &keysym, &text, &ms, &us) == 5)
                    _keys.push_back({std::strcmp(what, "down") == 0, keysym, char32_t(text), ms, us});
            }
        }
    }
    ::close(fd);
}

bool RecorderProcess::focused() const {
    std::lock_guard lock(_m);
    return _focused;
}

bool RecorderProcess::lost_focus() const {
    std::lock_guard lock(_m);
    return _lost;
}

bool RecorderProcess::wait_focused(std::chrono::milliseconds timeout) const {
    const auto end = Clock::now() + timeout;
    while (!focused() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Asked once more after the deadline, so a focus that came during the last sleep still counts.
    return focused();
}

bool RecorderProcess::wait_lost_focus(std::chrono::milliseconds timeout) const {
    const auto end = Clock::now() + timeout;
    while (!lost_focus() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return lost_focus();
}

std::vector<WaylandKey> RecorderProcess::keys() const {
    std::lock_guard lock(_m);
    return _keys;
}

std::string RecorderProcess::output() const {
    std::lock_guard lock(_m);
    return _output;
}

}  // namespace morvane::e2e
