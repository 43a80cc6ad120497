/*
 * Runs a program against a real X server and watches it from outside, as a user and a target
 * application would. KeyRecorder owns a window and a thread that logs the key events reaching it
 * and takes the focus back when it is lost. Program starts the executable in a child process,
 * finds its window by process id, asks it to close and collects its exit status; run_program does
 * the whole run in one call and captures the output. The remaining helpers write the settings the
 * program is to start with, send keys and read the keyboard state. Failures to reach the display
 * are reported by return values or a stored error, while failed forks, pipes and settings writes
 * throw.
 */
#include "x_harness.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace morvane::e2e {

namespace {

Display* dpy_of(void* p) { return static_cast<Display*>(p); }

}  // namespace

// ---- KeyRecorder ----------------------------------------------------------

KeyRecorder::KeyRecorder(int x, int y, int w, int h) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        _error = "cannot open the X display (is DISPLAY set?)";
        return;
    }
    _dpy = dpy;
    const int screen = DefaultScreen(dpy);
    XSetWindowAttributes attrs{};
    attrs.background_pixel = 0x2a2b31;
    // An application's window, as the program meets it: not
    // override-redirect. No window manager runs under Xvfb, so it stays
    // where it is put, and it raises itself above the program's own.
    attrs.event_mask = KeyPressMask | KeyReleaseMask | FocusChangeMask | StructureNotifyMask;
    // StructureNotifyMask in the event mask is what brings the MapNotify awaited below; without it
    // the wait would not end.
    _win = XCreateWindow(dpy, RootWindow(dpy, screen), x, y, unsigned(w), unsigned(h), 0, CopyFromParent,
                         InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attrs);
    XStoreName(dpy, _win, "morvane-e2e-recorder");
    XMapRaised(dpy, _win);
    // Wait until mapped; focus can only go to a viewable window.
    for (;;) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == MapNotify && ev.xmap.window == _win) break;
    }
    // The focus set to it, as a window manager sets it: without one the
    // server's default (PointerRoot) gives keys to no window in particular.
    XSetInputFocus(dpy, _win, RevertToParent, CurrentTime);
    // Xlib's copy of the keyboard mapping, and its request for notices of
    // changes, made before the first key: a keysym bound just before it is
    // then read as an application in its event loop reads it.
    (void)XKeysymToKeycode(dpy, XK_a);
    // False keeps the queued events. The FocusIn caused by the call above must still be there for
    // loop(), which sets _focused from it.
    XSync(dpy, False);
    _ok = true;
    _thread = std::thread([this] { loop(); });
}

// The thread is joined before the window and the connection go, since loop() uses both until it
// sees _quit, at most about one 20 ms poll later. After a failed construction there is neither a
// thread nor a connection, and nothing is done.
KeyRecorder::~KeyRecorder() {
    _quit = true;
    if (_thread.joinable()) _thread.join();
    if (_dpy) {
        if (_win) XDestroyWindow(dpy_of(_dpy), _win);
        XCloseDisplay(dpy_of(_dpy));
    }
}

void KeyRecorder::loop() {
    Display* dpy = dpy_of(_dpy);
    pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
    while (!_quit) {
        // Xlib may already have read events into its own queue, where poll on the socket cannot
        // see them, so the queue is asked first. The 20 ms limit lets the loop notice _quit while
        // no events come.
        if (XPending(dpy) == 0) {
            poll(&pfd, 1, 20);
            continue;
        }
        XEvent ev;
        XNextEvent(dpy, &ev);
        switch (ev.type) {
        case KeyPress:
        case KeyRelease: {
            // Index 0 is the key's unshifted symbol, so a key has the same name whether or not
            // Shift is held. The modifiers are kept apart, in the state stored with the event.
            const KeySym sym = XLookupKeysym(&ev.xkey, 0);
            const char* name = XKeysymToString(sym);
            std::lock_guard lock(_m);
            // Both times are kept: the server's own stamp in milliseconds and the local clock when
            // the event was read here, which includes any delay on the way.
            _events.push_back(
                {name ? name : "?", ev.type == KeyPress, std::uint32_t(ev.xkey.time), Clock::now(), ev.xkey.state});
            break;
        }
        case FocusIn:
            // Keyboard grabs also send focus events, with the modes NotifyGrab and NotifyUngrab,
            // though the focus itself has not moved. Those are left out here and below.
            if (ev.xfocus.mode == NotifyNormal || ev.xfocus.mode == NotifyWhileGrabbed) _focused = true;
            break;
        case FocusOut:
            // Another window took the focus (the program's window when it is
            // shown): take it back, as the user's target application would
            // have it after a click.
            if (ev.xfocus.mode == NotifyNormal && ev.xfocus.detail != NotifyInferior) {
                _focused = false;
                // Counts how often the focus had to be taken back. _focused stays false until the
                // server answers the request with a new FocusIn.
                ++_refocus;
                XRaiseWindow(dpy, _win);
                XSetInputFocus(dpy, _win, RevertToParent, CurrentTime);
                XFlush(dpy);
            }
            break;
        default:
            break;
        }
    }
}

bool KeyRecorder::wait_focused(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (_focused) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read once more after the deadline, so a zero timeout still gives the present state.
    return _focused;
}

// Returns a copy made under the lock, so the caller can walk it while loop() goes on appending.
std::vector<XKey> KeyRecorder::events() const {
    std::lock_guard lock(_m);
    return _events;
}

// ---- Program ------------------------------------------------------------

namespace {

// In the child after fork: the working folder, the environment and default
// signal dispositions (a runner started in the background ignores SIGINT),
// then exec. Never returns.
[[noreturn]] void exec_program(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
                               const std::string& appdata) {
    // _exit ends the child without running the exit handlers or flushing the stream buffers it
    // copied from the parent. The parent sees 126 for a folder that cannot be entered and 127 for
    // a failed exec, like any other exit status. As the folder changes first, a relative exe is
    // looked up from cwd.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    setenv("APPDATA", appdata.c_str(), 1);
    unsetenv("QT_QPA_PLATFORM");  // the real X server, never offscreen
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(s, SIG_DFL);
    // The blocked signal mask survives exec too, so a signal blocked in the runner would stay
    // blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
}

}  // namespace

// Returns as soon as the child is forked. A program that cannot be started does not throw here; it
// shows up later as exit status 126 or 127.
Program::Program(const std::string& exe, const std::string& cwd, const std::string& appdata,
                 const std::string& log_path, const std::vector<std::string>& args) {
    _pid = fork();
    if (_pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (_pid == 0) {
        // Opened before the folder changes, so a relative log path counts from the runner's
        // folder. If it cannot be opened, the child keeps the runner's own output.
        const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        exec_program(exe, args, cwd, appdata);
    }
}

Program::~Program() {
    // alive() goes first, so a child that has already been reaped is not signalled: its process id
    // may belong to another process by then. The waitpid after the kill leaves no zombie.
    if (alive()) {
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
    }
}

// Also the place where the exit is collected: the first call after the end reaps the child and
// stores _status, and later calls answer from that. A death by signal is stored as 128 plus its
// number, so SIGKILL (9) gives 137.
bool Program::alive() {
    if (_status || _pid <= 0) return false;
    int st = 0;
    const pid_t r = waitpid(_pid, &st, WNOHANG);
    if (r == _pid) {
        _status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

std::optional<int> Program::wait_exit(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (alive() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // One last look, so an exit during the final sleep still counts. The result is empty if the
    // program is still running.
    alive();
    return _status;
}

// Asks every 50 ms for a window of the program that is viewable and lists at least one WM
// protocol. Gives 0 when the time runs out, the program ends or the display cannot be opened. Only
// direct children of the root are searched, which finds a top-level window as long as no window
// manager puts it inside a frame.
unsigned long Program::wait_window(std::chrono::milliseconds timeout) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 0;
    const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
    const auto end = Clock::now() + timeout;
    Window found = 0;
    while (!found && Clock::now() < end && alive()) {
        Window root_ret, parent_ret;
        Window* children = nullptr;
        unsigned n = 0;
        if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent_ret, &children, &n)) {
            for (unsigned i = 0; i < n && !found; ++i) {
                Atom type;
                int format;
                unsigned long count, after;
                unsigned char* data = nullptr;
                if (XGetWindowProperty(dpy, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                       &after, &data) == Success &&
                    data && count == 1) {
                    // Xlib hands out 32-bit properties as an array of long, even where long has 64
                    // bits, so the value is read as one.
                    const long wpid = *reinterpret_cast<long*>(data);
                    XWindowAttributes wa;
                    Atom* prots = nullptr;
                    int nprots = 0;
                    const bool closable = XGetWMProtocols(dpy, children[i], &prots, &nprots) && nprots > 0;
                    if (prots) XFree(prots);
                    if (wpid == _pid && closable && XGetWindowAttributes(dpy, children[i], &wa) &&
                        wa.map_state == IsViewable)
                        found = children[i];
                }
                if (data) XFree(data);
            }
            if (children) XFree(children);
        }
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    XCloseDisplay(dpy);
    // Kept for request_close(), which does nothing until a window has been found.
    _window = found;
    return found;
}

// Sends the message a window manager sends when the user clicks the close button. True means only
// that it was sent; the program may take its time or refuse, so wait_exit() tells whether it
// ended.
bool Program::request_close() {
    if (!_window) return false;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = _window;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(dpy, _window, False, NoEventMask, &ev) != 0;
    XFlush(dpy);
    XCloseDisplay(dpy);
    return sent;
}

// User and system time used so far, or -1 when the stat entry cannot be read, as after the child
// has been reaped.
double Program::cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(_pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces and parentheses, so fields
    // are counted from the last closing one. Skipping two characters lands on field 3.
    const auto close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(all.substr(close + 2));
    // After the command name: state is field 3; utime and stime are 14 and 15.
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;
    long long utime = 0, stime = 0;
    fields >> utime >> stime;
    // The kernel counts in clock ticks: at 100 ticks a second, 150 user and 50 system ticks give
    // 2.0 seconds.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// ---- helpers --------------------------------------------------------------

ordered_json profile_object(std::vector<std::string> keys, std::int64_t interval_fixed, bool auto_start) {
    return ordered_json{{"name", "Default"},         {"keys", keys},
                        {"stop_key", "f12"},         {"key_mode", "press"},
                        {"hold_duration_ms", 300},   {"hold_jitter_pct", 0},
                        {"interval_mode", "fixed"},  {"interval_fixed", interval_fixed},
                        {"interval_min", 10},        {"interval_max", 18},
                        {"smart_base", 13},          {"smart_jitter_pct", 12},
                        {"auto_start", auto_start}};
}

ordered_json settings_document(const ordered_json& default_profile) {
    ordered_json doc;
    doc["active"] = "Default";
    doc["profiles"]["Default"] = default_profile;
    return doc;
}

std::string settings_path(const std::string& appdata) { return appdata + "/Morvane/profiles.json"; }

// The folder may already exist, and an older file is replaced. The check after writing also
// catches a file that could not be opened.
void write_settings(const std::string& appdata, const ordered_json& doc) {
    std::filesystem::create_directories(appdata + "/Morvane");
    std::ofstream out(settings_path(appdata), std::ios::binary);
    out << doc.dump(2) << "\n";
    if (!out) throw std::runtime_error("cannot write " + settings_path(appdata));
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool send_key(const std::string& keysym_name, bool down) {
    // One connection serves all calls and stays open until the process ends.
    static Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    const KeySym sym = XStringToKeysym(keysym_name.c_str());
    // A keysym is turned into a bare key code without modifiers, so "a" and "A" press the same key
    // where they share one. A name without a key on the current layout returns false.
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    if (!code) return false;
    XTestFakeKeyEvent(dpy, code, down ? True : False, CurrentTime);
    XFlush(dpy);
    return true;
}

int run(const std::string& command) {
    const int st = std::system(command.c_str());
    // A shell ended by a signal, or one that system() could not start, gives -1.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Asks the server for the key's state, whichever client or device pressed it. Empty means unknown:
// no display, or no key for the name.
std::optional<bool> key_is_down(const std::string& keysym_name) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::nullopt;
    const KeySym sym = XStringToKeysym(keysym_name.c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    std::optional<bool> down;
    if (code) {
        char keys[32] = {};
        XQueryKeymap(dpy, keys);
        // The server sends one bit for each key code, lowest bit first: code 38 is bit 6 of byte
        // 4.
        down = (keys[code / 8] & (1 << (code % 8))) != 0;
    }
    XCloseDisplay(dpy);
    return down;
}

Finished run_program(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
                     const std::string& appdata, std::chrono::milliseconds timeout) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipe ends out of the program; the copies dup2 makes as 1 and 2 do
    // not carry the flag and stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const auto started = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        exec_program(exe, args, cwd, appdata);
    }
    // The parent must drop its write ends, or the reads below would never see the end of the
    // output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    Finished f;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&f.out, &f.err};
    int open_fds = 2;
    const auto end = started + timeout;
    // Both pipes are read as data comes, since a program blocks once a pipe it writes to is full.
    // The loop ends when both are closed or the time is up.
    while (open_fds > 0 && Clock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        // At least 1 ms, because a negative timeout would make poll wait without limit.
        if (poll(fds, 2, int(std::max<long long>(1, left))) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, std::size_t(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, so a finished pipe no longer wakes it, and the
                // cleanup at the end does not close it twice.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    // Closed output does not mean the program has ended, so the exit is awaited up to the same
    // deadline. waitpid runs at least once even when the time is already up.
    int st = 0;
    pid_t r = 0;
    while ((r = waitpid(pid, &st, WNOHANG)) == 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (r == pid) {
        f.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    } else {
        // Out of time: the program is killed and reaped, and f.status is not set. The output read
        // so far is still returned.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    f.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    for (auto& p : fds)
        if (p.fd >= 0) close(p.fd);
    return f;
}

}  // namespace morvane::e2e
