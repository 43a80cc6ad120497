// The real window framed by a window manager (openbox) on an X server of the
// test's own, at screen sizes and scale factors where the window's own
// minimum is more than the screen holds: maximized, the frame, title bar
// included, lies on the screen. A minimum taken before the window manager had
// framed the window held it a title bar taller than the screen.

#include "harness/x_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Last: Xlib's macros (None, Status ...) clash with GoogleTest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace morvane::e2e;
using namespace std::chrono_literals;

namespace {

bool on_path(const std::string& tool) { return run("command -v " + tool + " >/dev/null 2>&1") == 0; }

pid_t spawn(const std::vector<std::string>& argv, int keep_fd = -1) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Quiet: what they say is not the test's.
    for (int fd : {1, 2})
        if (fd != keep_fd) {
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, fd);
        }
    execvp(args[0], args.data());
    _exit(127);
}

void end(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Xvfb with one screen of the given size, openbox on it, and DISPLAY set to
// it for this process and the programs it starts.
class FramedScreen {
public:
    FramedScreen(int width, int height) {
        int fds[2];
        if (pipe(fds) != 0) return;
        // -displayfd: the server picks a free display and writes its number.
        _xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                       std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp"},
                      fds[1]);
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        for (char c = 0; poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n';) number += c;
        close(fds[0]);
        if (number.empty()) return;
        _display = ":" + number;
        setenv("DISPLAY", _display.c_str(), 1);
        _wm = spawn({"openbox"});
        // The window manager is up once it names itself on the root window.
        Display* dpy = XOpenDisplay(nullptr);
        if (!dpy) return;
        const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
        for (auto until = Clock::now() + 10s; Clock::now() < until && !_ready; std::this_thread::sleep_for(50ms)) {
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;
            _ready = XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type, &format,
                                        &count, &after, &data) == Success &&
                     count == 1;
            if (data) XFree(data);
        }
        XCloseDisplay(dpy);
    }
    ~FramedScreen() {
        end(_wm);
        end(_xvfb);
    }
    bool ready() const { return _ready; }

private:
    pid_t _xvfb = -1, _wm = -1;
    std::string _display;
    bool _ready = false;
};

// A long property of `w`, `count` values.
std::vector<long> property(Display* dpy, Window w, const char* name, Atom type, long count) {
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, count, False, type, &actual, &format, &n,
                           &after, &data) == Success &&
        data && format == 32)
        out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
    if (data) XFree(data);
    return out;
}

// The top-level window of process `pid`, under its frame: the window manager
// reparents it, so the whole tree is searched.
Window window_of(Display* dpy, Window under, pid_t pid) {
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (!XQueryTree(dpy, under, &root, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        const std::vector<long> owner = property(dpy, children[i], "_NET_WM_PID", XA_CARDINAL, 1);
        XWindowAttributes wa;
        if (owner.size() == 1 && owner[0] == pid && XGetWindowAttributes(dpy, children[i], &wa) &&
            wa.map_state == IsViewable && !property(dpy, children[i], "_NET_FRAME_EXTENTS", XA_CARDINAL, 4).empty())
            found = children[i];
        else
            found = window_of(dpy, children[i], pid);
    }
    if (children) XFree(children);
    return found;
}

struct Case {
    const char* name;
    int width, height;
    const char* scale;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.width << "x" << c.height << " at " << c.scale; }

class FramedWindow : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(FramedWindow, MaximizedFrameLiesOnTheScreen) {
    const Case& c = GetParam();
    for (const char* tool : {"Xvfb", "openbox"})
        if (!on_path(tool)) GTEST_SKIP() << "needs " << tool << " (scripts/install-deps installs it)";
    FramedScreen screen(c.width, c.height);
    ASSERT_TRUE(screen.ready()) << "Xvfb with openbox did not come up";

    TempDir appdata;
    const std::string log = appdata.path() + "/morvane.log";
    setenv("QT_SCALE_FACTOR", c.scale, 1);
    Program morvane(MORVANE_EXE, MORVANE_SOURCE_DIR, appdata.path(), log);
    unsetenv("QT_SCALE_FACTOR");

    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    Window win = 0;
    for (auto until = Clock::now() + 15s; !win && Clock::now() < until && morvane.alive();
         std::this_thread::sleep_for(50ms))
        win = window_of(dpy, DefaultRootWindow(dpy), morvane.pid());
    ASSERT_NE(win, 0ul) << "the window never appeared\n" << read_file(log);
    // Past maximizing (60 ms), its fallback (250 ms) and the default split.
    std::this_thread::sleep_for(2500ms);

    const std::vector<long> frame = property(dpy, win, "_NET_FRAME_EXTENTS", XA_CARDINAL, 4);  // l, r, t, b
    ASSERT_EQ(frame.size(), 4u);
    XWindowAttributes wa;
    ASSERT_TRUE(XGetWindowAttributes(dpy, win, &wa));
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy, win, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    const int left = x - int(frame[0]), top = y - int(frame[2]);
    const int right = x + wa.width + int(frame[1]), bottom = y + wa.height + int(frame[3]);
    const std::vector<long> state = property(dpy, win, "_NET_WM_STATE", XA_ATOM, 16);
    const long maximized = long(XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_VERT", False));
    XCloseDisplay(dpy);

    const std::string where = "frame " + std::to_string(left) + "," + std::to_string(top) + " to " +
                              std::to_string(right) + "," + std::to_string(bottom) + " on a screen of " +
                              std::to_string(c.width) + "x" + std::to_string(c.height);
    EXPECT_GE(left, 0) << where;
    EXPECT_GE(top, 0) << where;
    EXPECT_LE(right, c.width) << where;
    EXPECT_LE(bottom, c.height) << where;
    // And it does cover the screen: maximized, not shrunk to fit.
    EXPECT_GE(bottom - top, c.height - 2) << where;
    EXPECT_NE(std::find(state.begin(), state.end(), maximized), state.end())
        << "the window manager did not maximize the window";
}

INSTANTIATE_TEST_SUITE_P(, FramedWindow,
                         ::testing::Values(Case{"laptop_at_125", 1366, 768, "1.25"},
                                           Case{"full_hd_at_200", 1920, 1080, "2"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
