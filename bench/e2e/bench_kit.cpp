/*
 * Samples the kernel's /proc files for CPU time, memory and load, and times program starts through
 * X map events. The thread samples from thread_cpu are plain values: total_ns sums one sample,
 * cpu_between subtracts an earlier one from a later one, and exec_to_map takes one of the window's
 * process just before killing it. No state is kept between calls, and each start opens its own
 * display connection. A missing figure comes back as -1 or an empty list, while write_profiles
 * throws when its file cannot be written.
 */
#include "bench_kit.hpp"

#include "harness/x_harness.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sys/wait.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace morvane::bench {

namespace {

std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

}  // namespace

std::vector<ThreadCpu> thread_cpu(pid_t pid) {
    std::vector<ThreadCpu> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // schedstat: time on the CPU (ns), time waiting to run (ns), slices.
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        std::uint64_t run = 0, wait = 0;
        if (!(in >> run >> wait)) continue;  // ended between readdir and here
        out.push_back({pid_t(std::atoi(e->d_name)), first_line(dir + "/" + e->d_name + "/comm"), run, wait});
    }
    closedir(d);
    // Directory order is not relied on: cpu_between numbers the unnamed threads in the order it
    // gets them, so this sort is what makes that number a rank by tid.
    std::sort(out.begin(), out.end(), [](const ThreadCpu& a, const ThreadCpu& b) { return a.tid < b.tid; });
    return out;
}

std::uint64_t total_ns(const std::vector<ThreadCpu>& threads) {
    std::uint64_t n = 0;
    for (const auto& t : threads) n += t.ns;
    return n;
}

CpuSpan cpu_between(pid_t pid, const std::vector<ThreadCpu>& before, const std::vector<ThreadCpu>& after) {
    std::map<pid_t, ThreadCpu> was;
    for (const auto& t : before) was[t.tid] = t;
    CpuSpan span;
    std::string own_name;
    // The main thread's tid equals the pid, so its comm is the name that threads without one of
    // their own still carry.
    for (const auto& t : after)
        if (t.tid == pid) own_name = t.name;
    int unnamed = 0;
    for (const auto& t : after) {
        const auto it = was.find(t.tid);
        ThreadCpu used = t;
        // The min keeps the unsigned subtraction from wrapping if a tid was reused by a younger
        // thread: 500 before and 800 after gives 300, but 900 before and 200 after gives 0.
        used.ns = it == was.end() ? t.ns : t.ns - std::min(t.ns, it->second.ns);
        used.wait_ns = it == was.end() ? t.wait_ns : t.wait_ns - std::min(t.wait_ns, it->second.wait_ns);
        if (t.tid == pid)
            used.name = "main";
        else if (t.name == own_name)
            used.name = "unnamed #" + std::to_string(++unnamed);
        span.total += used.ns;
        span.threads.push_back(std::move(used));
        // Matched threads are struck off, so what is left in the map afterwards are those that
        // ended in between.
        if (it != was.end()) was.erase(it);
    }
    span.ended = int(was.size());
    // Callers read the main thread as threads.front(). The stable form leaves the others in tid
    // order.
    std::stable_partition(span.threads.begin(), span.threads.end(), [pid](const ThreadCpu& t) { return t.tid == pid; });
    return span;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long kib = -1;
            in >> kib;
            return kib;
        }
        // Skips the rest of the line, so that the next word read is again a key and not a value.
        in.ignore(1 << 16, '\n');
    }
    return -1;
}

pid_t x_server_pid() {
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    DIR* d = opendir("/proc");
    if (!d) return -1;
    pid_t found = -1;
    while (const dirent* e = readdir(d)) {
        // Entries that are not processes, such as "meminfo", turn into 0 here and are skipped.
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        // Arguments are separated by NUL bytes: "Xvfb\0:99\0" gives "Xvfb" and ":99", and the loop
        // ends after the last NUL without adding an empty argument.
        for (std::size_t i = 0; i < all.size();) {
            const std::size_t end = all.find('\0', i);
            args.push_back(all.substr(i, end == std::string::npos ? std::string::npos : end - i));
            if (end == std::string::npos) break;
            i = end + 1;
        }
        if (args.empty()) continue;
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name is kept whole.
        const std::string exe = args[0].substr(args[0].rfind('/') + 1);
        if (exe != "Xvfb" && exe != "Xorg") continue;
        if (std::find(args.begin(), args.end(), display) != args.end()) found = pid;
    }
    closedir(d);
    return found;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

namespace {

// Whether `pid` is `ancestor` or one of its descendants.
bool descends_from(pid_t pid, pid_t ancestor) {
    // Climbs from parent to parent, at most 16 steps, and gives up on reaching pid 1 or 0.
    for (int depth = 0; pid > 1 && depth < 16; ++depth) {
        if (pid == ancestor) return true;
        // The parent is the second field after the command name, which is in
        // parentheses and may hold blanks.
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The last parenthesis is the one to take, as the name may itself hold one: in "7 (a) b) S
        // 3" the state is S and the parent 3.
        const std::size_t close = all.rfind(')');
        if (close == std::string::npos) return false;
        char state = 0;
        int parent = 0;
        if (std::sscanf(all.c_str() + close + 1, " %c %d", &state, &parent) != 2) return false;
        pid = parent;
    }
    return false;
}

}  // namespace

double exec_to_map(const std::vector<std::string>& argv, const std::string& cwd, const std::string& appdata,
                   std::chrono::milliseconds timeout, double* cpu_ms, double* wait_ms) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy || argv.empty()) {
        if (dpy) XCloseDisplay(dpy);
        return -1;
    }
    const Window root = DefaultRootWindow(dpy);
    XSelectInput(dpy, root, SubstructureNotifyMask);
    // The server must have handled the event selection before the child exists, or a fast start
    // could map its window unseen.
    XSync(dpy, False);
    const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // The child leaves through _exit, so that it neither runs the parent's exit handlers nor
        // flushes its copied stdio buffers a second time.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        setenv("APPDATA", appdata.c_str(), 1);
        unsetenv("QT_QPA_PLATFORM");
        const int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    double ms = -1;
    pid_t owner = -1;  // the process whose window it is: the child, or one it started (under perf)
    const auto deadline = t0 + timeout;
    while (ms < 0 && pid > 0 && Clock::now() < deadline) {
        // XNextEvent would block past the deadline, so it is called only with an event queued. The
        // short sleep keeps the polling error small against a start of many milliseconds.
        if (!XPending(dpy)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type != MapNotify) continue;
        // Taken before the property request and the /proc reads below, so that their time is not
        // counted.
        const auto at = Clock::now();
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, ev.xmap.window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success &&
            data && count == 1) {
            // Xlib hands out 32-bit property items as an array of long, whatever the size of long,
            // hence the cast.
            const auto wpid = pid_t(*reinterpret_cast<long*>(data));
            if (descends_from(wpid, pid)) {
                ms = std::chrono::duration<double, std::milli>(at - t0).count();
                owner = wpid;
                // Has to happen while the process lives, as its thread entries go with it after
                // the kill.
                const auto threads = thread_cpu(wpid);
                if (cpu_ms) *cpu_ms = double(total_ns(threads)) / 1e6;
                if (wait_ms) {
                    *wait_ms = 0;
                    for (const auto& t : threads) *wait_ms += double(t.wait_ns) / 1e6;
                }
            }
        }
        if (data) XFree(data);
    }
    if (pid > 0) {
        // The window's process first: a wrapper such as perf then ends by
        // itself and writes what it has.
        kill(owner > 0 ? owner : pid, SIGKILL);
        // A wrapper gets 30 s to finish its output before it is killed too. Either way the child
        // is reaped, so repeated launches leave no zombies.
        const auto wait_end = Clock::now() + std::chrono::seconds(30);
        while (waitpid(pid, nullptr, WNOHANG) == 0) {
            if (Clock::now() > wait_end) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    XCloseDisplay(dpy);
    return ms;
}

void write_profiles(const std::string& appdata, int count) {
    using namespace morvane::e2e;
    ordered_json doc = settings_document(profile_object({"e"}, 13, false));
    // Starts at 1 because the document already holds one profile: a count of 1,000 adds "Profile
    // 1" to "Profile 999".
    for (int i = 1; i < count; ++i) {
        ordered_json p = profile_object({"space", "e", "f1"}, 10 + i % 50, false);
        const std::string name = "Profile " + std::to_string(i);
        p["name"] = name;
        // Appends straight to the vector beneath the ordered object. Inserting by key would search
        // all earlier entries each time, quadratic over 10,000 profiles; the numbered names are
        // distinct, so no search is needed.
        doc["profiles"].get_ptr<ordered_json::object_t*>()->emplace_back(name, std::move(p));
    }
    // As the program writes it (its layout, all ASCII here, no line end after
    // the last brace), the file a user's many profiles are in: a start then
    // reads it and has nothing to rewrite.
    std::filesystem::create_directories(appdata + "/Morvane");
    std::ofstream out(settings_path(appdata), std::ios::binary);
    out << doc.dump(2);
    if (!out) throw std::runtime_error("cannot write " + settings_path(appdata));
}

double Stats::pct(double p) const {
    if (v.empty()) return -1;
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    // Adding 0.5 rounds to the nearest index: with 5 values, 0.95 gives 4.3 and so index 4, the
    // largest. With 4 values the median is index 2, the upper of the middle two, not their mean.
    const auto i = static_cast<std::size_t>(p * double(s.size() - 1) + 0.5);
    return s[std::min(i, s.size() - 1)];
}

// The format must take exactly one double; text beyond 63 characters is cut off.
std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

std::string ratio(double ours, double ref) {
    if (ref <= 0 || ours < 0) return "–";
    return fmt("%.2f×", ours / ref);
}

void row(const std::string& figure, const std::string& ref, const std::string& ours, const std::string& ratio) {
    std::printf("| %s | %s | %s | %s |\n", figure.c_str(), ref.c_str(), ours.c_str(), ratio.c_str());
    // Shows each finished row at once, even when the output goes to a pipe or file and a long
    // benchmark is still running.
    std::fflush(stdout);
}

}  // namespace morvane::bench
