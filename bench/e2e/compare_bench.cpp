// Side-by-side figures of the real program and its references, in one run,
// under the real X server (bench/compare runs it under xvfb-run):
//  - CPU of a run (key `a` every 1 s) against the xdotool loop with the same
//    schedule, both typing into one focused X client of ours, and what each
//    costs the X server beyond its idle load;
//  - lateness (release to next press, less the 1 s interval) and tap length,
//    from the server's timestamps of the events that client receives;
//  - exec to window mapped: a bare Qt 6 window, the program, and the
//    program with 1,000 and 10,000 profiles in its settings file.
// Prints markdown table rows: | figure | reference | Morvane | ratio |.
//
//   compare_bench [run_seconds] [launches]

#include "harness/x_harness.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace morvane::e2e;
using namespace std::chrono_literals;

namespace {

// CPU time of every live thread of a process, in seconds, at nanosecond
// resolution (the first field of each thread's schedstat).
double process_cpu(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    double ns = 0;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        double run = 0;
        if (in >> run) ns += run;
    }
    closedir(d);
    return ns / 1e9;
}

// The X server of $DISPLAY: a process named Xvfb or Xorg whose command line
// names the display.
pid_t x_server_pid() {
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    DIR* d = opendir("/proc");
    if (!d) return -1;
    pid_t found = -1;
    while (const dirent* e = readdir(d)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        for (std::size_t i = 0; i < all.size();) {
            const std::size_t end = all.find('\0', i);
            args.push_back(all.substr(i, end == std::string::npos ? std::string::npos : end - i));
            if (end == std::string::npos) break;
            i = end + 1;
        }
        if (args.empty()) continue;
        const std::string exe = args[0].substr(args[0].rfind('/') + 1);
        if (exe != "Xvfb" && exe != "Xorg") continue;
        if (std::find(args.begin(), args.end(), display) != args.end()) found = pid;
    }
    closedir(d);
    return found;
}

struct Stats {
    std::vector<double> v;
    double pct(double p) const {
        if (v.empty()) return -1;
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        const auto i = static_cast<std::size_t>(p * double(s.size() - 1) + 0.5);
        return s[std::min(i, s.size() - 1)];
    }
    double median() const { return pct(0.5); }
    double max() const { return pct(1.0); }
};

struct Schedule {
    Stats tap, late;
};

Schedule schedule_of(const std::vector<XKey>& all, std::size_t first, std::size_t last) {
    std::vector<XKey> keys;
    for (std::size_t i = first; i < last && i < all.size(); ++i)
        if (all[i].name == "a") keys.push_back(all[i]);
    // From the first key-down on, in pairs.
    while (!keys.empty() && !keys.front().press) keys.erase(keys.begin());
    Schedule s;
    for (std::size_t i = 0; i + 1 < keys.size(); i += 2) {
        if (!keys[i].press || keys[i + 1].press) break;
        s.tap.v.push_back(double(keys[i + 1].server) - double(keys[i].server));
        if (i + 2 < keys.size())
            s.late.v.push_back(double(keys[i + 2].server) - double(keys[i + 1].server) - 1000.0);
    }
    return s;
}

std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

void row(const std::string& figure, const std::string& ref, const std::string& ours, const std::string& ratio) {
    std::printf("| %s | %s | %s | %s |\n", figure.c_str(), ref.c_str(), ours.c_str(), ratio.c_str());
    std::fflush(stdout);
}

std::string ratio(double ours, double ref) {
    if (ref <= 0 || ours < 0) return "–";
    return fmt("%.2f×", ours / ref);
}

int key_downs(const std::vector<XKey>& ev, std::size_t from) {
    int n = 0;
    for (std::size_t i = from; i < ev.size(); ++i) n += ev[i].name == "a" && ev[i].press;
    return n;
}

// ---- CPU and timing of a run --------------------------------------------------

struct RunFigures {
    double cpu_per_min = -1, server_per_min = -1;
    Schedule schedule;
};

double server_idle_per_min(pid_t server) {
    const double c0 = process_cpu(server);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(3s);
    return (process_cpu(server) - c0) * 60.0 / std::chrono::duration<double>(Clock::now() - t0).count();
}

RunFigures morvane_run(KeyRecorder& rec, pid_t server, double server_idle, int seconds) {
    RunFigures f;
    TempDir appdata;
    write_settings(appdata.path(), settings_document(profile_object({"a"}, 1, true)));
    const std::size_t before = rec.events().size();
    Program p(MORVANE_EXE, MORVANE_SOURCE_DIR, appdata.path(), appdata.path() + "/log");
    if (!p.wait_window(15s)) return f;
    rec.wait_focused(3s);
    // From the first key on: start-up is not part of a run.
    const auto deadline = Clock::now() + 15s;
    while (key_downs(rec.events(), before) < 1 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    const std::size_t first = rec.events().size() - 1;
    const double c0 = process_cpu(p.pid()), s0 = process_cpu(server);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double c1 = process_cpu(p.pid()), s1 = process_cpu(server);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::size_t last = rec.events().size();
    p.request_close();
    p.wait_exit(5s);
    f.cpu_per_min = (c1 - c0) * 60.0 / wall;
    f.server_per_min = (s1 - s0) * 60.0 / wall - server_idle;
    f.schedule = schedule_of(rec.events(), first, last);
    return f;
}

// A run that waits for a key due far beyond the measurement: only the
// 50 ms passes of the worker cost anything.
double waiting_run_per_min(int seconds) {
    TempDir appdata;
    write_settings(appdata.path(), settings_document(profile_object({"a"}, 999999, true)));
    Program p(MORVANE_EXE, MORVANE_SOURCE_DIR, appdata.path(), appdata.path() + "/log");
    if (!p.wait_window(15s)) return -1;
    std::this_thread::sleep_for(3s);  // past start-up, auto-start and the default split
    const double c0 = process_cpu(p.pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double c1 = process_cpu(p.pid());
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    p.request_close();
    p.wait_exit(5s);
    return (c1 - c0) * 60.0 / wall;
}

RunFigures xdotool_run(KeyRecorder& rec, pid_t server, double server_idle, int seconds) {
    RunFigures f;
    const std::size_t before = rec.events().size();
    const double s0 = process_cpu(server);
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string repeat = std::to_string(seconds);
        execlp("xdotool", "xdotool", "key", "--delay", "60", "--repeat", repeat.c_str(), "--repeat-delay", "970", "a",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return f;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double s1 = process_cpu(server);
    const double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    std::this_thread::sleep_for(200ms);  // the last events reach the recorder
    f.cpu_per_min = cpu * 60.0 / wall;
    f.server_per_min = (s1 - s0) * 60.0 / wall - server_idle;
    f.schedule = schedule_of(rec.events(), before, rec.events().size());
    return f;
}

// ---- exec to window mapped ----------------------------------------------------

// Starts `exe` and waits for a top-level window of that process to be
// mapped; milliseconds from fork to the MapNotify, or -1.
double start_to_map(const std::string& exe, const std::string& appdata) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return -1;
    const Window root = DefaultRootWindow(dpy);
    XSelectInput(dpy, root, SubstructureNotifyMask);
    XSync(dpy, False);
    const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(MORVANE_SOURCE_DIR) != 0) _exit(126);
        setenv("APPDATA", appdata.c_str(), 1);
        unsetenv("QT_QPA_PLATFORM");
        const int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    double ms = -1;
    const auto deadline = t0 + 30s;
    while (ms < 0 && Clock::now() < deadline) {
        if (!XPending(dpy)) {
            std::this_thread::sleep_for(200us);
            continue;
        }
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type != MapNotify) continue;
        const auto at = Clock::now();
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, ev.xmap.window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success &&
            data && count == 1 && *reinterpret_cast<long*>(data) == pid)
            ms = std::chrono::duration<double, std::milli>(at - t0).count();
        if (data) XFree(data);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    XCloseDisplay(dpy);
    return ms;
}

// A settings file with `count` profiles (the first is Default).
void write_profiles(const std::string& appdata, int count) {
    ordered_json doc = settings_document(profile_object({"e"}, 13, false));
    for (int i = 1; i < count; ++i) {
        ordered_json p = profile_object({"space", "e", "f1"}, 10 + i % 50, false);
        const std::string name = "Profile " + std::to_string(i);
        p["name"] = name;
        doc["profiles"].get_ptr<ordered_json::object_t*>()->emplace_back(name, std::move(p));
    }
    write_settings(appdata, doc);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    const int launches = argc > 2 ? std::atoi(argv[2]) : 7;
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "compare_bench: needs an X server (run under xvfb-run)\n");
        return 2;
    }
    const pid_t server = x_server_pid();

    // Start-up first, while nothing else of ours runs.
    {
        struct Case {
            std::string label;
            std::string exe;
            int profiles;  // 0: no settings file
            Stats ms;
        };
        std::vector<Case> cases = {{"bare Qt 6 window", BARE_WINDOW_EXE, 0, {}},
                                   {"Morvane, first start", MORVANE_EXE, 0, {}},
                                   {"Morvane, 1,000 profiles", MORVANE_EXE, 1000, {}},
                                   {"Morvane, 10,000 profiles", MORVANE_EXE, 10000, {}}};
        // Interleaved, so that a busy moment of the machine hits all alike.
        for (int round = 0; round < launches; ++round)
            for (auto& c : cases) {
                TempDir appdata;
                if (c.profiles) write_profiles(appdata.path(), c.profiles);
                c.ms.v.push_back(start_to_map(c.exe, appdata.path()));
            }
        const double bare = cases[0].ms.median(), first = cases[1].ms.median();
        const double k1 = cases[2].ms.median(), k10 = cases[3].ms.median();
        row("start, exec to window mapped (median of " + std::to_string(launches) + ")",
            fmt("%.0f ms", bare) + " (bare Qt 6 window)", fmt("%.0f ms", first), ratio(first, bare));
        row("start with 10,000 profiles against 1,000", fmt("%.0f ms", k1) + " (1,000)", fmt("%.0f ms", k10),
            ratio(k10, k1));
    }

    KeyRecorder rec(1900, 1060, 20, 20);
    if (!rec.ok() || !rec.wait_focused(3s)) {
        std::fprintf(stderr, "compare_bench: %s\n", rec.error().c_str());
        return 2;
    }
    const double idle = server > 0 ? server_idle_per_min(server) : 0;
    const RunFigures ref = xdotool_run(rec, server, idle, seconds);
    const RunFigures ours = morvane_run(rec, server, idle, seconds);
    const std::string span = " (" + std::to_string(seconds) + " s run, per minute)";
    row("CPU of the process, key `a` every 1 s" + span, fmt("%.3f s", ref.cpu_per_min) + " (xdotool loop)",
        fmt("%.3f s", ours.cpu_per_min), ratio(ours.cpu_per_min, ref.cpu_per_min));
    const double waiting = waiting_run_per_min(seconds);
    row("CPU of a run waiting for its first key" + span, fmt("%.3f s", ref.cpu_per_min) + " (xdotool loop)",
        fmt("%.3f s", waiting), ratio(waiting, ref.cpu_per_min));
    if (server > 0)
        row("X server CPU beyond idle" + span, fmt("%.3f s", ref.server_per_min), fmt("%.3f s", ours.server_per_min),
            ratio(ours.server_per_min, ref.server_per_min));
    row("lateness p95 / max (release to next press − 1 s)",
        fmt("%.0f", ref.schedule.late.pct(0.95)) + fmt(" / %.0f ms", ref.schedule.late.max()),
        fmt("%.0f", ours.schedule.late.pct(0.95)) + fmt(" / %.0f ms", ours.schedule.late.max()),
        ratio(ours.schedule.late.max(), ref.schedule.late.max()) + " (max)");
    row("lateness median", fmt("%.0f ms", ref.schedule.late.median()), fmt("%.0f ms", ours.schedule.late.median()), "–");
    row("tap length median / max", fmt("%.0f", ref.schedule.tap.median()) + fmt(" / %.0f ms", ref.schedule.tap.max()),
        fmt("%.0f", ours.schedule.tap.median()) + fmt(" / %.0f ms", ours.schedule.tap.max()), "–");
    return 0;
}
