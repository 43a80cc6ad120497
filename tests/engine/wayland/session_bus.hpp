#pragma once
// A session bus of the test's own: dbus-daemon as a child process, so that
// nothing on the machine's own bus (or its absence) shows through. It starts
// no service on demand: where the real portal is installed, the session
// bus's own configuration would start it for a name the test leaves free.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

extern char** environ;

namespace morvane::testing {

class SessionBus {
public:
    SessionBus() {
        char dir[] = "/tmp/morvane-bus-XXXXXX";
        if (!::mkdtemp(dir)) {
            _error = "mkdtemp failed";
            return;
        }
        _dir = dir;
        _config = _dir + "/bus.conf";
        std::ofstream(_config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                  "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                                  "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                                  "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                  "</busconfig>\n";
        const std::string config_arg = "--config-file=" + _config;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            _error = "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The daemon writes its address on descriptor 3.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", "--print-address=3", nullptr};
        const int r = posix_spawnp(&_pid, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (r != 0) {
            _pid = -1;
            ::close(fds[0]);
            _error = "cannot start dbus-daemon (install the Debian package dbus)";
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char buf[512];
        while (_address.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            _address.append(buf, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        const auto nl = _address.find('\n');
        if (nl == std::string::npos) {
            _error = "dbus-daemon gave no address";
            _address.clear();
            return;
        }
        _address.resize(nl);
    }
    ~SessionBus() {
        stop();
        if (!_config.empty()) ::unlink(_config.c_str());
        if (!_dir.empty()) ::rmdir(_dir.c_str());
    }
    // Ends the daemon: its clients lose their connection (SIGKILL: without
    // the daemon telling them first who left).
    void stop(int sig = SIGTERM) {
        if (_pid > 0) {
            ::kill(_pid, sig);
            int status = 0;
            ::waitpid(_pid, &status, 0);
            _pid = -1;
        }
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    bool ok() const { return !_address.empty(); }
    const std::string& error() const { return _error; }
    const std::string& address() const { return _address; }

private:
    pid_t _pid = -1;
    std::string _dir, _config;
    std::string _address;
    std::string _error;
};

}  // namespace morvane::testing
