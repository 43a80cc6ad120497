#pragma once
// Headless Wayland compositors for the end-to-end tests, each started inside
// the test in a folder of its own and stopped at the end: sway (wlroots),
// kwin and mutter. Each runs its own XWayland, whose display the fixture
// reads back, so a test can give a client the same DISPLAY a desktop session
// would. kwin always runs with its permission checks, in the surroundings a
// Plasma session gives it (its menu, XDG_MENU_PREFIX), so that a program
// gets fake input only through a desktop file, as on a user's desktop.
//
// Adding another compositor (mutter, say) means one more Kind and one more
// start function in compositor.cpp; the rest of the interface stays.

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace morvane::e2e::wayland {

using Env = std::vector<std::pair<std::string, std::string>>;

// A child process in a process group of its own, so that stopping it also
// stops whatever it started (XWayland, a helper shell).
class ChildProcess {
public:
    // Runs argv[0] (a path, or a name looked up in PATH) with exactly `env`
    // as its environment, stdout and stderr to `log_path`, or stdout to a
    // pipe (read_fd()) and stderr to `log_path` when `pipe_stdout`; in the
    // folder `cwd` when one is given.
    ChildProcess(const std::vector<std::string>& argv, const Env& env, const std::string& log_path,
                 bool pipe_stdout = false, const std::string& cwd = {});
    ~ChildProcess();  // stop()
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return _pid; }
    int read_fd() const { return _read_fd; }
    bool alive();
    // SIGTERM to the group, SIGKILL after `grace`; waits for the child.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
    // Exit status (128 + signal when killed), once ended.
    int status() const { return _status; }

private:
    pid_t _pid = -1;
    int _read_fd = -1;
    int _status = -1;
};

class Compositor {
public:
    enum class Kind { sway, kwin, mutter };

    // Starts one and waits until its Wayland socket and its XWayland answer.
    // `senders` (absolute paths) are the programs that will send keys: kwin
    // grants them its fake input through a desktop file each
    // (desktop_file_granting); sway and mutter let any client send.
    // Throws std::runtime_error with what went wrong and the compositor's
    // own output when it cannot start.
    static std::unique_ptr<Compositor> start(Kind kind, const std::vector<std::string>& senders = {});

    // kwin with exactly these desktop files installed where a user's are,
    // in XDG_DATA_HOME/applications (name, contents).
    struct KwinPermissions {
        std::vector<std::pair<std::string, std::string>> desktop_files;
    };
    static std::unique_ptr<Compositor> start_kwin_checking(const KwinPermissions& permissions);
    // A desktop file that asks kwin for fake input for `exe`.
    static std::string desktop_file_granting(const std::string& exe);
    ~Compositor();  // stop()

    Kind kind() const { return _kind; }
    const char* name() const { return _kind == Kind::sway ? "sway" : _kind == Kind::kwin ? "kwin" : "mutter"; }
    // Absolute path of the Wayland socket, usable as WAYLAND_DISPLAY.
    const std::string& socket() const { return _socket; }
    // XWayland's display (":3"), or empty when none runs.
    const std::string& x_display() const { return _x_display; }
    // The environment for a client of this compositor: WAYLAND_DISPLAY,
    // DISPLAY, an XDG_RUNTIME_DIR of the clients' own, PATH, HOME.
    Env client_env() const;
    // The session bus of the compositor's own (mutter's RemoteDesktop lives
    // there), or empty; client_env() passes it on.
    const std::string& bus_address() const { return _bus_address; }
    // A folder of this compositor's run, removed on stop.
    const std::string& dir() const { return _dir; }
    std::string log() const;
    bool alive();
    // Ends the compositor's own process at once with SIGKILL, as a crash
    // would: what it started (XWayland) is left to notice on its own.
    void crash();
    void stop();

private:
    explicit Compositor(Kind kind) : _kind(kind) {}
    static std::unique_ptr<Compositor> start_with(Kind kind, const KwinPermissions& permissions);
    void start_sway();
    void start_kwin(const KwinPermissions& permissions);
    void start_mutter();
    void wait_ready(std::chrono::milliseconds timeout);

    Kind _kind;
    std::string _dir, _runtime_dir, _client_runtime_dir, _socket, _x_display, _display_file, _log_path;
    std::unique_ptr<ChildProcess> _process;
    std::unique_ptr<ChildProcess> _bus;  // mutter's dbus-daemon
    std::string _bus_address;
};

// A short-lived client run to its end: its exit status (-1 when it did not
// end within the time given; it is stopped then) and standard output.
struct Ran {
    int status = -1;
    std::string out;
};
Ran run_to_end(const std::vector<std::string>& argv, const Env& env, const std::string& log_path,
               const std::string& cwd, std::chrono::milliseconds timeout);

// The absolute path of this test program, the sender when a test drives a
// way in itself.
std::string self_exe();
// The value of `name` in `env`, or empty.
std::string env_value(const Env& env, const std::string& name);
// `env` with `name` set to `value` (replacing an earlier value).
Env with(Env env, const std::string& name, const std::string& value);

}  // namespace morvane::e2e::wayland
