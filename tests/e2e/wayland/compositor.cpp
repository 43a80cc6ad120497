#include "compositor.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace morvane::e2e::wayland {

namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string make_temp_dir(const char* stem) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    return tmpl;
}

std::string getenv_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// A program name looked up in PATH, as execvp would.
std::string find_program(const std::string& name) {
    const std::string path = getenv_or("PATH", "/usr/bin:/bin");
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string candidate = path.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// sway refuses to run as root; a uid no account uses runs it instead.
uid_t unused_uid() {
    for (uid_t uid = 61000 + uid_t(getpid() % 2000);; ++uid)
        if (getpwuid(uid) == nullptr) return uid;
}

}  // namespace

// ---- ChildProcess -----------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Env& env, const std::string& log_path,
                           bool pipe_stdout, const std::string& cwd) {
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string exe = argv.at(0);
    if (exe.find('/') == std::string::npos) exe = find_program(exe);
    if (exe.empty()) throw std::runtime_error("'" + argv[0] + "' is not installed (not found in PATH)");

    int fds[2] = {-1, -1};
    if (pipe_stdout && pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    _pid = fork();
    if (_pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (_pid == 0) {
        setpgid(0, 0);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) {
            dup2(pipe_stdout ? fds[1] : log, 1);
            dup2(log, 2);
        }
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(exe.c_str(), args.data(), envp.data());
        _exit(127);
    }
    setpgid(_pid, _pid);  // also here, so that a stop right after the fork finds the group
    if (pipe_stdout) {
        close(fds[1]);
        _read_fd = fds[0];
    }
}

ChildProcess::~ChildProcess() {
    stop();
    if (_read_fd >= 0) close(_read_fd);
}

bool ChildProcess::alive() {
    if (_pid <= 0 || _status >= 0) return false;
    int st = 0;
    if (waitpid(_pid, &st, WNOHANG) == _pid) {
        _status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (_pid <= 0) return;
    if (alive()) {
        kill(-_pid, SIGTERM);
        const auto end = Clock::now() + grace;
        while (alive() && Clock::now() < end) std::this_thread::sleep_for(10ms);
        if (alive()) {
            kill(-_pid, SIGKILL);
            int st = 0;
            waitpid(_pid, &st, 0);
            _status = 128 + SIGKILL;
        }
    }
    // What it started (XWayland, a helper shell) goes with it.
    kill(-_pid, SIGKILL);
}

Ran run_to_end(const std::vector<std::string>& argv, const Env& env, const std::string& log_path,
               const std::string& cwd, std::chrono::milliseconds timeout) {
    ChildProcess p(argv, env, log_path, true, cwd);
    Ran r;
    const auto end = Clock::now() + timeout;
    pollfd fd{p.read_fd(), POLLIN, 0};
    while (Clock::now() < end) {
        if (poll(&fd, 1, 100) <= 0) continue;
        char buf[1024];
        const ssize_t n = read(p.read_fd(), buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, std::size_t(n));
    }
    while (p.alive() && Clock::now() < end) std::this_thread::sleep_for(10ms);
    if (!p.alive()) r.status = p.status();
    return r;
}

// ---- Compositor ---------------------------------------------------------------

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

std::string env_value(const Env& env, const std::string& name) {
    for (const auto& [k, v] : env)
        if (k == name) return v;
    return {};
}

Env with(Env env, const std::string& name, const std::string& value) {
    for (auto& [k, v] : env)
        if (k == name) {
            v = value;
            return env;
        }
    env.emplace_back(name, value);
    return env;
}

std::string Compositor::desktop_file_granting(const std::string& exe) {
    // kwin compares the canonical path of Exec's first word with the
    // client's executable; a path with spaces is quoted.
    const std::string exec = exe.find(' ') == std::string::npos ? exe : "\"" + exe + "\"";
    return "[Desktop Entry]\nType=Application\nName=Morvane test\nExec=" + exec +
           "\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n";
}

std::unique_ptr<Compositor> Compositor::start(Kind kind, const std::vector<std::string>& senders) {
    KwinPermissions permissions;
    for (std::size_t i = 0; i < senders.size(); ++i)
        permissions.desktop_files.emplace_back("morvane-test-" + std::to_string(i) + ".desktop",
                                               desktop_file_granting(senders[i]));
    return start_with(kind, permissions);
}

std::unique_ptr<Compositor> Compositor::start_kwin_checking(const KwinPermissions& permissions) {
    return start_with(Kind::kwin, permissions);
}

std::unique_ptr<Compositor> Compositor::start_with(Kind kind, const KwinPermissions& permissions) {
    std::unique_ptr<Compositor> c(new Compositor(kind));
    c->_dir = make_temp_dir(kind == Kind::sway ? "morvane-sway" : kind == Kind::kwin ? "morvane-kwin" : "morvane-mutter");
    c->_log_path = c->_dir + "/compositor.log";
    c->_display_file = c->_dir + "/xdisplay";
    c->_client_runtime_dir = c->_dir + "/client-runtime";
    fs::create_directory(c->_client_runtime_dir);
    chmod(c->_client_runtime_dir.c_str(), 0700);
    // XWayland puts its socket there; as another uid it could not create it.
    if (!fs::exists("/tmp/.X11-unix")) {
        fs::create_directory("/tmp/.X11-unix");
        chmod("/tmp/.X11-unix", 01777);
    }
    if (kind == Kind::sway)
        c->start_sway();
    else if (kind == Kind::kwin)
        c->start_kwin(permissions);
    else
        c->start_mutter();
    c->wait_ready(30s);
    return c;
}

void Compositor::start_sway() {
    const std::string sway = find_program("sway");
    if (sway.empty()) throw std::runtime_error("sway is not installed (scripts/test installs the 'sway' package)");
    const bool root = geteuid() == 0;
    const uid_t uid = root ? unused_uid() : geteuid();
    _runtime_dir = _dir + "/runtime";
    fs::create_directory(_runtime_dir);
    // The run folder is the compositor's own; the test reads it as root.
    for (const auto& p : {_dir, _runtime_dir})
        if (chown(p.c_str(), uid, uid) != 0) throw std::runtime_error("chown " + p + ": " + std::strerror(errno));
    chmod(_dir.c_str(), 0755);
    chmod(_runtime_dir.c_str(), 0700);
    const std::string config = _dir + "/sway.config";
    write_all(config,
              "output HEADLESS-1 resolution 1280x720\n"
              "xwayland enable\n"
              // The program's window does not take the focus from the
              // application the keys are meant for, as after a user's click.
              "no_focus [class=\"(?i)morvane\"]\n"
              "no_focus [app_id=\"(?i)^morvane$\"]\n"
              "exec sh -c 'echo \"$DISPLAY\" > " + _display_file + ".tmp && mv " + _display_file + ".tmp " +
                  _display_file + "'\n");
    chmod(config.c_str(), 0644);
    // The config's shell reports the DISPLAY sway gives its children; sway
    // starts XWayland when the first X client connects.
    // wlroots starts XWayland without an authorisation file, and in a
    // container that X server turns local clients away ("Authorization
    // required"), sway's own window manager included; the test's XWayland
    // lets any local client in.
    const std::string xwayland = find_program("Xwayland");
    if (xwayland.empty()) throw std::runtime_error("Xwayland is not installed (scripts/test installs 'xwayland')");
    const std::string xwayland_open = _dir + "/xwayland-open";
    write_all(xwayland_open, "#!/bin/sh\nexec " + xwayland + " \"$@\" -ac\n");
    chmod(xwayland_open.c_str(), 0755);
    Env env{{"PATH", getenv_or("PATH", "/usr/bin:/bin")},
            {"HOME", _dir},
            {"XDG_RUNTIME_DIR", _runtime_dir},
            {"WLR_XWAYLAND", xwayland_open},
            {"WLR_BACKENDS", "headless"},
            {"WLR_LIBINPUT_NO_DEVICES", "1"},
            {"WLR_RENDERER", "pixman"}};
    std::vector<std::string> argv;
    if (root) {
        const std::string id = std::to_string(uid);
        argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", sway, "-c", config};
    } else {
        argv = {sway, "-c", config};
    }
    _process = std::make_unique<ChildProcess>(argv, env, _log_path);
}

void Compositor::start_kwin(const KwinPermissions& permissions) {
    const std::string installed = find_program("kwin_wayland");
    if (installed.empty())
        throw std::runtime_error("kwin_wayland is not installed (scripts/test installs the 'kwin-wayland' package)");
    // The installed binary carries a file capability that a container may
    // refuse to exec; a plain copy runs the same code.
    fs::create_directories(_dir + "/bin");
    const std::string copy = _dir + "/bin/kwin_wayland";
    fs::copy_file(installed, copy, fs::copy_options::overwrite_existing);
    chmod(copy.c_str(), 0755);
    _runtime_dir = _dir + "/runtime";
    fs::create_directory(_runtime_dir);
    chmod(_runtime_dir.c_str(), 0700);
    const std::string config_home = _dir + "/config";
    fs::create_directories(config_home);
    // The program's window does not take the focus (see the sway config).
    write_all(config_home + "/kwinrulesrc",
              "[General]\ncount=1\nrules=morvane-no-focus\n\n"
              "[morvane-no-focus]\nDescription=Morvane leaves the focus where it is\n"
              "acceptfocus=false\nacceptfocusrule=2\nwmclass=morvane\nwmclassmatch=1\n");
    // kwin finds a program's desktop file through KService, which reads
    // the folders the applications menu names; Plasma's session brings that
    // menu (plasma-workspace's plasma-applications.menu, XDG_MENU_PREFIX).
    // Without one, kwin 6 knows no desktop file and grants nothing (kwin 5
    // had KService's own kf5-applications.menu). This is the top of
    // Plasma's menu, which makes every desktop file in the usual folders an
    // application.
    fs::create_directories(config_home + "/menus");
    write_all(config_home + "/menus/plasma-applications.menu",
              "<Menu>\n  <Name>Applications</Name>\n  <DefaultAppDirs/>\n  <DefaultDirectoryDirs/>\n</Menu>\n");
    const std::string data_home = _dir + "/data";
    fs::create_directories(data_home + "/applications");
    for (const auto& [name, text] : permissions.desktop_files) write_all(data_home + "/applications/" + name, text);
    const std::string socket_name = "morvane-kwin-" + std::to_string(getpid());
    Env env{{"PATH", getenv_or("PATH", "/usr/bin:/bin")},
            {"HOME", _dir},
            {"XDG_RUNTIME_DIR", _runtime_dir},
            {"XDG_CONFIG_HOME", config_home},
            {"XDG_DATA_HOME", data_home},
            {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
            {"XDG_CACHE_HOME", _dir + "/cache"},
            {"XDG_MENU_PREFIX", "plasma-"},
            {"XDG_CURRENT_DESKTOP", "KDE"},
            {"QT_QPA_PLATFORM", "offscreen"},
            // A US layout, whatever this machine's keyboard settings say.
            {"KWIN_XKB_DEFAULT_KEYMAP", "1"}};
    // kwin starts the command detached, in a session of its own, and does
    // not wait for it: it reports and ends (a command that stayed would
    // outlive kwin).
    const std::string report =
        "echo \"$DISPLAY\" > " + _display_file + ".tmp && mv " + _display_file + ".tmp " + _display_file;
    _process = std::make_unique<ChildProcess>(
        std::vector<std::string>{copy, "--virtual", "--xwayland", "--socket", socket_name, "--width", "1280",
                                 "--height", "720", "--no-lockscreen", "--no-global-shortcuts", "--no-kactivities",
                                 "sh -c '" + report + "'"},
        env, _log_path);
    _socket = _runtime_dir + "/" + socket_name;
}

void Compositor::start_mutter() {
    const std::string mutter = find_program("mutter");
    if (mutter.empty()) throw std::runtime_error("mutter is not installed (scripts/test installs the 'mutter' package)");
    if (find_program("dbus-daemon").empty())
        throw std::runtime_error("dbus-daemon is not installed (scripts/test installs the 'dbus' package)");
    _runtime_dir = _dir + "/runtime";
    fs::create_directory(_runtime_dir);
    chmod(_runtime_dir.c_str(), 0700);
    const Env base{{"PATH", getenv_or("PATH", "/usr/bin:/bin")}, {"HOME", _dir}, {"XDG_RUNTIME_DIR", _runtime_dir}};
    // Mutter's D-Bus interfaces (RemoteDesktop among them) go on a session
    // bus of this run; the daemon writes its address on stdout. It starts no
    // service on demand: where xdg-desktop-portal is installed, a client's
    // portal call would start it and its helpers, which outlive the run and
    // write into its folder.
    const std::string bus_config = _dir + "/bus.conf";
    write_all(bus_config,
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
              "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    _bus = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + bus_config, "--nofork", "--nopidfile",
                                 "--print-address=1"},
        base, _log_path, true);
    std::string address;
    const auto end = Clock::now() + 10s;
    while (address.find('\n') == std::string::npos && Clock::now() < end) {
        pollfd p{_bus->read_fd(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        const ssize_t n = read(_bus->read_fd(), buf, sizeof buf);
        if (n <= 0) break;
        address.append(buf, std::size_t(n));
    }
    if (address.find('\n') == std::string::npos) throw std::runtime_error("dbus-daemon gave no address:\n" + log());
    _bus_address = address.substr(0, address.find('\n'));
    // Mutter runs the command once it is up, with DISPLAY naming its
    // XWayland and XAUTHORITY the key an X client needs there.
    const std::string socket_name = "morvane-mutter-" + std::to_string(getpid());
    const std::string report = "echo \"$XAUTHORITY\" > " + _dir + "/xauthority && echo \"$DISPLAY\" > " +
                               _display_file + ".tmp && mv " + _display_file + ".tmp " + _display_file +
                               " && exec sleep 100000";
    _process = std::make_unique<ChildProcess>(
        std::vector<std::string>{mutter, "--headless", "--virtual-monitor", "1280x720", "--wayland",
                                 "--wayland-display", socket_name, "--", "sh", "-c", report},
        with(base, "DBUS_SESSION_BUS_ADDRESS", _bus_address), _log_path);
    _socket = _runtime_dir + "/" + socket_name;
}

// Whether `name` has an owner on the bus at `address`, asked with the bus's
// own tool.
static bool name_owned(const std::string& address, const char* name) {
    const std::string cmd = "DBUS_SESSION_BUS_ADDRESS='" + address +
                            "' dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                            "org.freedesktop.DBus.NameHasOwner string:" +
                            name + " 2>/dev/null | grep -q 'boolean true'";
    return std::system(cmd.c_str()) == 0;
}

void Compositor::wait_ready(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (!_process->alive())
            throw std::runtime_error(std::string(name()) + " ended at start (status " +
                                     std::to_string(_process->status()) + "):\n" + log());
        if (_socket.empty()) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(_runtime_dir, ec)) {
                const std::string n = e.path().filename().string();
                if (n.rfind("wayland-", 0) == 0 && n.find('.') == std::string::npos && e.is_socket()) _socket = e.path();
            }
        }
        const std::string display = read_all(_display_file);
        if (!_socket.empty() && fs::exists(_socket) && !display.empty() &&
            (_kind != Kind::mutter || name_owned(_bus_address, "org.gnome.Mutter.RemoteDesktop"))) {
            _x_display = display.substr(0, display.find('\n'));
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error(std::string(name()) + " did not offer its Wayland socket and XWayland within " +
                             std::to_string(timeout.count()) + " ms:\n" + log());
}

Env Compositor::client_env() const {
    Env env{{"PATH", getenv_or("PATH", "/usr/bin:/bin")},
            {"HOME", _dir},
            {"XDG_RUNTIME_DIR", _client_runtime_dir},
            {"WAYLAND_DISPLAY", _socket},
            {"XDG_SESSION_TYPE", "wayland"},
            {"LANG", "C.UTF-8"}};
    if (!_x_display.empty()) env.emplace_back("DISPLAY", _x_display);
    if (!_bus_address.empty()) env.emplace_back("DBUS_SESSION_BUS_ADDRESS", _bus_address);
    if (_kind == Kind::mutter) {
        const std::string auth = read_all(_dir + "/xauthority");
        if (auth.size() > 1) env.emplace_back("XAUTHORITY", auth.substr(0, auth.find('\n')));
    }
    // Sanitizer settings of the test run reach the program under test.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* v = std::getenv(name)) env.emplace_back(name, v);
    return env;
}

std::string Compositor::log() const { return read_all(_log_path); }

bool Compositor::alive() { return _process && _process->alive(); }

void Compositor::crash() {
    if (_process && _process->alive()) kill(_process->pid(), SIGKILL);
}

void Compositor::stop() {
    if (_process) _process->stop();
    _process.reset();
    _bus.reset();
    if (!_dir.empty()) {
        std::error_code ec;
        fs::remove_all(_dir, ec);
        _dir.clear();
    }
}

Compositor::~Compositor() { stop(); }

}  // namespace morvane::e2e::wayland
