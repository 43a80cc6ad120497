#pragma once
// An X server of the test's own (Xvfb on a display number it picks itself),
// which the test can take away, and DISPLAY pointed at it.
// Include it after gtest: Xlib's macros (None, Bool) clash with its names.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace morvane::testing {

class OwnXServer {
public:
    // `extra`: more arguments for Xvfb ("-extension", "XTEST" to leave it out).
    explicit OwnXServer(const std::vector<std::string>& extra = {}) {
        int fds[2];
        if (pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-screen", "0", "640x480x24"};
        args.insert(args.end(), extra.begin(), extra.end());
        _pid = fork();
        if (_pid == 0) {
            close(fds[0]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("Xvfb", argv.data());
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char ch;
        while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
        close(fds[0]);
        if (!number.empty()) display = ":" + number;
    }
    // Ends it the way a server ends that crashes.
    void kill() { end(SIGKILL); }
    ~OwnXServer() { end(SIGTERM); }
    OwnXServer(const OwnXServer&) = delete;
    OwnXServer& operator=(const OwnXServer&) = delete;

    std::string display;  // empty when the server did not start

private:
    void end(int signal) {
        if (_pid <= 0) return;
        ::kill(_pid, signal);
        waitpid(_pid, nullptr, 0);
        _pid = -1;
    }
    pid_t _pid = -1;
};

// Points DISPLAY at `display` while it lives.
class DisplayVariable {
public:
    explicit DisplayVariable(const std::string& display) {
        if (const char* v = std::getenv("DISPLAY")) _saved = v;
        setenv("DISPLAY", display.c_str(), 1);
    }
    ~DisplayVariable() { setenv("DISPLAY", _saved.c_str(), 1); }
    DisplayVariable(const DisplayVariable&) = delete;
    DisplayVariable& operator=(const DisplayVariable&) = delete;

private:
    std::string _saved;
};

}  // namespace morvane::testing
