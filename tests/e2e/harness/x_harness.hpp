#pragma once
// Driving the real program under a real X server: an X client that holds the
// input focus and records the key events it receives, the program as a child
// process with a settings folder of its own, and small helpers.

#include "support/temp_appdata.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace morvane::e2e {

using ordered_json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

struct XKey {
    std::string name;      // keysym name as X gives it: "a", "b", "F12"
    bool press;            // KeyPress or KeyRelease
    std::uint32_t server;  // the server's timestamp, in ms
    Clock::time_point at;  // when the recorder read it
    unsigned state = 0;    // the modifiers and buttons held at the event (ShiftMask, ControlMask, ...)
};

// A small window that takes the input focus (set explicitly, as a window
// manager would), keeps it when another window (the program's own, when it
// maps) takes it away, and records every key event it receives. Its own
// connection and thread.
class KeyRecorder {
public:
    // x, y, w, h: where the window lies on the screen.
    KeyRecorder(int x = 1500, int y = 900, int w = 300, int h = 120);
    ~KeyRecorder();
    KeyRecorder(const KeyRecorder&) = delete;
    KeyRecorder& operator=(const KeyRecorder&) = delete;

    bool ok() const { return _ok; }
    const std::string& error() const { return _error; }
    // True once the window is mapped and holds the focus.
    bool wait_focused(std::chrono::milliseconds timeout);
    std::vector<XKey> events() const;
    int refocus_count() const { return _refocus.load(); }

private:
    void loop();

    void* _dpy = nullptr;
    unsigned long _win = 0;
    bool _ok = false;
    std::string _error;
    std::atomic<bool> _quit{false};
    std::atomic<bool> _focused{false};
    std::atomic<int> _refocus{0};
    mutable std::mutex _m;
    std::vector<XKey> _events;
    std::thread _thread;
};

// The program as a child process.
class Program {
public:
    // Starts `exe` with `args` in `cwd` with APPDATA set to `appdata`; stdout
    // and stderr go to `log_path`. The termination signals have their default
    // action, as in a terminal, whatever the test runner set.
    Program(const std::string& exe, const std::string& cwd, const std::string& appdata, const std::string& log_path,
            const std::vector<std::string>& args = {});
    ~Program();  // kills the process if it still runs
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return _pid; }
    bool alive();
    // The program's top-level window once it is mapped, found by its
    // _NET_WM_PID; 0 on timeout.
    unsigned long wait_window(std::chrono::milliseconds timeout);
    // Asks the window to close as a window manager would (WM_DELETE_WINDOW).
    bool request_close();
    // Exit status once the process has ended, or nothing on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // CPU time (user + system) the process has used so far, in seconds.
    double cpu_seconds() const;

private:
    pid_t _pid = -1;
    std::optional<int> _status;
    unsigned long _window = 0;
};

// A fresh folder under the system's temporary folder, removed at the end
// (the test kit's), named as the programs it is handed to take it.
class TempDir {
public:
    const std::string& path() const { return _path; }

private:
    testing::TempFolder _folder{"morvane-e2e"};
    std::string _path = _folder.str();
};

// The settings document with one profile, "Default", as the file holds it.
ordered_json profile_object(std::vector<std::string> keys, std::int64_t interval_fixed, bool auto_start);
ordered_json settings_document(const ordered_json& default_profile);
// Writes <appdata>/Morvane/profiles.json.
void write_settings(const std::string& appdata, const ordered_json& doc);
std::string settings_path(const std::string& appdata);
std::string read_file(const std::string& path);

// Sends one key event through XTest, as xdotool does, without a process
// start in between; false when the display or the name is unknown.
bool send_key(const std::string& keysym_name, bool down);

// Runs a command through the shell; its exit status.
int run(const std::string& command);

// Whether the X server holds the key down now (XQueryKeymap); nothing when
// the display or the name is unknown.
std::optional<bool> key_is_down(const std::string& keysym_name);

// A short-lived run of `exe` with `args`, as the previous constructor starts
// it, waited for up to `timeout`; status -1 when it did not end in time (it
// is then killed).
struct Finished {
    int status = -1;
    std::string out, err;
    std::chrono::milliseconds took{0};
};
Finished run_program(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
                     const std::string& appdata, std::chrono::milliseconds timeout);

}  // namespace morvane::e2e
