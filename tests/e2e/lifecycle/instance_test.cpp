// One window per settings folder, with the real program: a second start
// brings the first to the front and exits, touching nothing of the first's
// files; a lock left by a killed instance, or one that names no process,
// does not block; a read-only settings folder still has one window; and when
// the first cannot be reached, the second says so plainly.

#include "harness/x_harness.hpp"

#include <QLockFile>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

// Last: Xlib's macros (None, CursorShape ...) clash with Qt and GoogleTest.
#include <X11/Xlib.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace morvane::e2e;
using namespace std::chrono_literals;

namespace {

bool have_display() { return std::getenv("DISPLAY") != nullptr; }

// A plain window over the whole screen that takes the focus once, as the
// window of another application would.
class OtherApplication {
public:
    OtherApplication() {
        _dpy = XOpenDisplay(nullptr);
        if (!_dpy) return;
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.event_mask = StructureNotifyMask;
        _win = XCreateWindow(_dpy, DefaultRootWindow(_dpy), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
        XMapRaised(_dpy, _win);
        for (XEvent ev;;) {
            XNextEvent(_dpy, &ev);
            if (ev.type == MapNotify && ev.xmap.window == _win) break;
        }
        XSetInputFocus(_dpy, _win, RevertToParent, CurrentTime);
        XSync(_dpy, False);
    }
    ~OtherApplication() {
        if (!_dpy) return;
        XDestroyWindow(_dpy, _win);
        XCloseDisplay(_dpy);
    }
    // Whether `top` lies above this window in the stacking order.
    bool below(unsigned long top) {
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        int mine = -1, theirs = -1;
        if (XQueryTree(_dpy, DefaultRootWindow(_dpy), &root, &parent, &children, &n)) {
            for (unsigned i = 0; i < n; ++i) {
                if (children[i] == _win) mine = int(i);
                if (children[i] == top) theirs = int(i);
            }
            XFree(children);
        }
        return mine >= 0 && theirs > mine;
    }
private:
    Display* _dpy = nullptr;
    Window _win = 0;
};

std::string folder_of(const TempDir& appdata) { return appdata.path() + "/Morvane"; }

// A private folder of the test's own as XDG_RUNTIME_DIR while it lives, so
// that no socket or lock of another run is met.
class PrivateRuntime {
public:
    PrivateRuntime() { ::chmod(_folder.str().c_str(), 0700); }
    const std::string& path() const { return _path; }

private:
    morvane::testing::TempFolder _folder{"morvane-e2e-run"};
    std::string _path = _folder.str();
    morvane::testing::ScopedEnv _env{"XDG_RUNTIME_DIR", _folder.path().native()};
};

// A folder in which no new file can be made. Root writes into any folder
// whatever its mode, so for root it is made immutable (its files stay
// writable). Undone at the end.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::string folder) : _folder(std::move(folder)) {
        _ok = geteuid() == 0 ? immutable(true) : chmod(_folder.c_str(), 0555) == 0;
    }
    ~ReadOnlyFolder() {
        if (geteuid() == 0)
            immutable(false);
        else
            chmod(_folder.c_str(), 0755);
    }
    bool ok() const { return _ok; }

private:
    bool immutable(bool on) {
        const int fd = open(_folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        close(fd);
        return done;
    }
    std::string _folder;
    bool _ok = false;
};

ordered_json two_profiles() {
    ordered_json doc = settings_document(profile_object({"a"}, 60, false));
    ordered_json extra = profile_object({"x", "y"}, 5, false);
    extra["name"] = "Extra";
    doc["profiles"]["Extra"] = extra;
    return doc;
}

}  // namespace

TEST(OneInstance, ASecondStartBringsTheFirstToTheFrontAndChangesNothing) {
    if (!have_display()) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    TempDir appdata;
    write_settings(appdata.path(), two_profiles());
    const std::string log = appdata.path() + "/first.log";
    Program first(MORVANE_EXE, MORVANE_SOURCE_DIR, appdata.path(), log);
    const unsigned long window = first.wait_window(10s);
    ASSERT_NE(window, 0ul) << read_file(log);
    std::this_thread::sleep_for(500ms);  // its start-up steps
    const std::string settings = read_file(settings_path(appdata.path()));

    OtherApplication other;  // covers the screen and takes the focus
    ASSERT_FALSE(other.below(window));
    // A save of the first, caught between writing and renaming.
    const std::string in_flight = folder_of(appdata) + "/profiles.json.tmp-0123456789abcdef";
    std::ofstream(in_flight) << "{}";

    const Finished second = run_program(MORVANE_EXE, {}, MORVANE_SOURCE_DIR, appdata.path(), 15s);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_LT(second.took, 5s);
    ASSERT_TRUE(first.alive()) << read_file(log);

    const auto deadline = Clock::now() + 3s;
    while (!other.below(window) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // Raised above the other application; whether it also gets the focus is
    // the window manager's call (focus-stealing rules), so it is not checked.
    EXPECT_TRUE(other.below(window)) << "the first window was not raised";

    EXPECT_TRUE(std::filesystem::exists(in_flight)) << "the second start removed the first's temporary file";
    EXPECT_EQ(read_file(settings_path(appdata.path())), settings) << "the second start wrote the settings file";

    ASSERT_TRUE(first.request_close());
    const auto status = first.wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    const auto saved = ordered_json::parse(read_file(settings_path(appdata.path())));
    EXPECT_TRUE(saved["profiles"].contains("Extra")) << saved.dump(2);
    EXPECT_FALSE(std::filesystem::exists(folder_of(appdata) + "/morvane.lock"));
}

TEST(OneInstance, ALockLeftByAKilledInstanceDoesNotBlock) {
    if (!have_display()) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    TempDir appdata;
    write_settings(appdata.path(), two_profiles());
    {
        Program killed(MORVANE_EXE, MORVANE_SOURCE_DIR, appdata.path(), appdata.path() + "/killed.log");
        ASSERT_NE(killed.wait_window(10s), 0ul);
        ASSERT_EQ(kill(killed.pid(), SIGKILL), 0);
        ASSERT_TRUE(killed.wait_exit(5s));
    }
    ASSERT_TRUE(std::filesystem::exists(folder_of(appdata) + "/morvane.lock"));
    // Left behind too: a temporary file no live instance can be writing.
    const std::string stale_temp = folder_of(appdata) + "/profiles.json.tmp-00000000deadbeef";
    std::ofstream(stale_temp) << "{";

    const std::string log = appdata.path() + "/next.log";
    Program next(MORVANE_EXE, MORVANE_SOURCE_DIR, appdata.path(), log);
    ASSERT_NE(next.wait_window(10s), 0ul) << read_file(log);
    EXPECT_FALSE(std::filesystem::exists(stale_temp));
    // Its own socket replaced the one the killed instance left.
    const Finished status = run_program(MORVANE_EXE, {"--status"}, MORVANE_SOURCE_DIR, appdata.path(), 10s);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "stopped Default\n");
    ASSERT_TRUE(next.request_close());
    const auto rc = next.wait_exit(10s);
    ASSERT_TRUE(rc);
    EXPECT_EQ(*rc, 0);
}

TEST(OneInstance, WithoutAWayToTheFirstTheSecondSaysItPlainly) {
    if (!have_display()) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    TempDir appdata;
    write_settings(appdata.path(), two_profiles());
    // A live holder of the lock that answers nothing: this test itself.
    QLockFile held(QString::fromStdString(folder_of(appdata) + "/morvane.lock"));
    ASSERT_TRUE(held.tryLock(0));
    const std::string settings = read_file(settings_path(appdata.path()));

    const Finished status = run_program(MORVANE_EXE, {"--status"}, MORVANE_SOURCE_DIR, appdata.path(), 15s);
    EXPECT_EQ(status.status, 3);
    EXPECT_EQ(status.out, "not running\n");
    EXPECT_NE(status.err.find("Morvane is already running for the settings folder '" + folder_of(appdata) + "'"),
              std::string::npos)
        << status.err;

    // A plain start shows the same in a message box and ends when it is closed.
    const std::string log = appdata.path() + "/second.log";
    Program second(MORVANE_EXE, MORVANE_SOURCE_DIR, appdata.path(), log);
    ASSERT_NE(second.wait_window(15s), 0ul) << "no message box\n" << read_file(log);
    EXPECT_NE(read_file(log).find("Morvane is already running for the settings folder"), std::string::npos)
        << read_file(log);
    ASSERT_TRUE(second.request_close());
    const auto rc = second.wait_exit(10s);
    ASSERT_TRUE(rc);
    EXPECT_EQ(*rc, 1);
    EXPECT_EQ(read_file(settings_path(appdata.path())), settings);
}

// A lock file that names no process, as a power cut can leave it (empty, or
// cut in the middle of what it holds), blocks nothing once nobody answers at
// its socket: --status says "not running" and a start opens the window.
TEST(OneInstance, ALockThatNamesNoProcessDoesNotBlock) {
    if (!have_display()) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    for (const std::string& content : {std::string(), std::string("\n\n"), std::string("12x\x01\xff")}) {
        SCOPED_TRACE(content.size());
        TempDir appdata;
        write_settings(appdata.path(), two_profiles());
        const std::string lock = folder_of(appdata) + "/morvane.lock";
        std::ofstream(lock, std::ios::binary) << content;

        const Finished status = run_program(MORVANE_EXE, {"--status"}, MORVANE_SOURCE_DIR, appdata.path(), 15s);
        EXPECT_EQ(status.status, 3) << status.err;
        EXPECT_EQ(status.out, "not running\n") << status.err;

        std::ofstream(lock, std::ios::binary) << content;
        const std::string log = appdata.path() + "/morvane.log";
        Program morvane(MORVANE_EXE, MORVANE_SOURCE_DIR, appdata.path(), log);
        ASSERT_NE(morvane.wait_window(10s), 0ul) << read_file(log);
        const Finished running = run_program(MORVANE_EXE, {"--status"}, MORVANE_SOURCE_DIR, appdata.path(), 10s);
        EXPECT_EQ(running.status, 0) << running.err;
        EXPECT_EQ(running.out, "stopped Default\n");
        ASSERT_TRUE(morvane.request_close());
        const auto rc = morvane.wait_exit(10s);
        ASSERT_TRUE(rc);
        EXPECT_EQ(*rc, 0);
        EXPECT_FALSE(std::filesystem::exists(lock));
    }
}

// A settings folder in which no lock can be made (its file writable): the
// lock is taken in the runtime folder, so a second start still finds the
// first window, and --status sees it.
TEST(OneInstance, InAReadOnlySettingsFolderTheSecondStartFindsTheFirst) {
    if (!have_display()) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    const PrivateRuntime runtime;
    TempDir appdata;
    write_settings(appdata.path(), two_profiles());
    const ReadOnlyFolder read_only(folder_of(appdata));
    if (!read_only.ok()) GTEST_SKIP() << "this file system cannot make the folder read-only for root";

    const std::string log = appdata.path() + "/first.log";
    Program first(MORVANE_EXE, MORVANE_SOURCE_DIR, appdata.path(), log);
    ASSERT_NE(first.wait_window(10s), 0ul) << read_file(log);
    EXPECT_FALSE(std::filesystem::exists(folder_of(appdata) + "/morvane.lock"));

    const Finished second = run_program(MORVANE_EXE, {}, MORVANE_SOURCE_DIR, appdata.path(), 15s);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_LT(second.took, 5s);
    ASSERT_TRUE(first.alive()) << read_file(log);
    const Finished status = run_program(MORVANE_EXE, {"--status"}, MORVANE_SOURCE_DIR, appdata.path(), 10s);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "stopped Default\n");

    ASSERT_TRUE(first.request_close());
    const auto rc = first.wait_exit(10s);
    ASSERT_TRUE(rc);
    EXPECT_EQ(*rc, 0);
    const Finished after = run_program(MORVANE_EXE, {"--status"}, MORVANE_SOURCE_DIR, appdata.path(), 10s);
    EXPECT_EQ(after.out, "not running\n");
}
