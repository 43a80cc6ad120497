// GUI stalls and memory of the log, measured from outside (bench/compare
// runs it under xvfb-run):
//  - stalls: an X client of ours pings the window (`_NET_WM_PING`) every
//    2 ms after each answer and times the round trips; the reference is an
//    idle bare Qt 6 window;
//  - the real program, sent remote `status` requests over its instance
//    socket (each writes one log line; the fastest way in from outside);
//  - the same window in flood_host, whose thread writes key lines through
//    the engine's path, to 10,000, 100,000 and 1,000,000 lines as fast as
//    it can, and after each length a line every 100 ms (as a run writes
//    them, one at a time);
//  - resident memory (VmRSS) per line and from 100,000 lines on, and the
//    GUI thread's CPU per line (schedstat).
// The flood stops early at a memory or time limit, and the rows say where.
// Prints markdown table rows: | figure | reference | Morvane | ratio |.
//
//   flood_bench [max_lines] [max_rss_mib] [max_seconds] [remote_requests]

#include "bench_kit.hpp"
#include "harness/x_harness.hpp"
#include "ping_probe.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace morvane::bench;
using namespace std::chrono_literals;
using morvane::e2e::Program;
using morvane::e2e::TempDir;

namespace {

struct Limits {
    long max_lines = 1'000'000;
    long max_rss_kib = 4096L * 1024;
    std::chrono::seconds max_time{900};
    // The machine is shared: never take it below this.
    long min_available_kib = 3L * 1024 * 1024;
};

long mem_available_kib() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    long kib = -1;
    while (in >> key >> kib) {
        if (key == "MemAvailable:") return kib;
        in.ignore(256, '\n');
    }
    return -1;
}

// 1000000 as "1,000,000".
std::string count_text(long n) {
    const std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out = n < 0 ? "-" : "";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// "max / p99 ms (pings)".
std::string stall(const PingProbe::Rounds& r) {
    return fmt("%.1f", r.worst()) + fmt(" / %.1f ms", r.p99()) + " (" + count_text(long(r.ms.size())) + " pings)";
}

// Pings `window` for `span`, nothing else going on.
PingProbe::Rounds idle_rounds(unsigned long window, std::chrono::milliseconds span) {
    PingProbe probe(window);
    if (!probe.ok()) return {};
    std::this_thread::sleep_for(span);
    return probe.take();
}

// ---- the real program, remote requests ----------------------------------------

// The instance socket the program made in `runtime_dir`, once it is there.
std::string find_socket(const std::string& runtime_dir, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (DIR* d = opendir(runtime_dir.c_str())) {
            std::string found;
            while (const dirent* e = readdir(d)) {
                const std::string path = runtime_dir + "/" + e->d_name;
                struct stat st {};
                if (std::strncmp(e->d_name, "morvane-", 8) == 0 && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
                    found = path;
            }
            closedir(d);
            if (!found.empty()) return found;
        }
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

// One `status` request, as `morvane --status` sends it; true on an "ok".
bool status_request(const std::string& socket_path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    bool ok = false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        static const char request[] = "MORVANE/1 status\n";
        std::string answer;
        if (write(fd, request, sizeof request - 1) == ssize_t(sizeof request - 1)) {
            char buf[256];
            for (;;) {
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                answer.append(buf, std::size_t(n));
                if (answer.find('\n') != std::string::npos) break;
            }
        }
        ok = answer.rfind("MORVANE/1 ok", 0) == 0;
    }
    close(fd);
    return ok;
}

struct Sent {
    long ok = 0;
    double seconds = 0;
    std::string stopped;  // why it ended before all were answered
};

// `requests` status requests from a few clients at once, so that the
// program, not one client's round trips, sets the pace.
Sent send_requests(Program& p, const std::string& socket_path, long requests, std::chrono::seconds max_time) {
    Sent s;
    std::atomic<long> ok{0};
    std::atomic<bool> give_up{false};
    const auto t0 = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&] {
            while (!give_up && ok < requests) {
                if (status_request(socket_path))
                    ++ok;
                else
                    std::this_thread::sleep_for(1ms);  // the listen queue is full: once more
            }
        });
    while (ok < requests) {
        if (!p.alive()) {
            s.stopped = "the program ended";
            break;
        }
        if (Clock::now() - t0 > max_time) {
            s.stopped = "time limit";
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    give_up = true;
    for (auto& c : clients) c.join();
    s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    s.ok = ok;
    return s;
}

struct RemoteFigures {
    PingProbe::Rounds idle, flood;
    Sent sent;
    double gui_us_per_request = -1;
    std::string error;
};

RemoteFigures remote_requests(long requests, std::chrono::seconds max_time) {
    RemoteFigures f;
    TempDir appdata, runtime;
    ::chmod(runtime.path().c_str(), 0700);
    std::optional<Program> p;
    {
        // Its own runtime folder, so that the socket is the only one there.
        morvane::testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
        p.emplace(MORVANE_EXE, MORVANE_SOURCE_DIR, appdata.path(), appdata.path() + "/log");
    }
    const unsigned long window = p->wait_window(15s);
    const std::string socket_path = window ? find_socket(runtime.path(), 10s) : std::string();
    if (socket_path.empty()) {
        f.error = "the program's window or socket never appeared";
        return f;
    }
    std::this_thread::sleep_for(2s);  // past the maximize, the default split and the auto-start check
    {
        PingProbe probe(window);
        if (!probe.ok()) {
            f.error = probe.error();
            return f;
        }
        std::this_thread::sleep_for(5s);
        f.idle = probe.take();
        f.sent = send_requests(*p, socket_path, requests, max_time);
        f.flood = probe.take();
    }  // the probe ends before the window goes, and its pings cost nothing below
    // The GUI thread's CPU per request, without pings: a tenth as many more.
    const long more = std::max(500L, requests / 10);
    const auto cpu0 = thread_cpu(p->pid());
    const Sent extra = send_requests(*p, socket_path, more, max_time);
    const CpuSpan cpu = cpu_between(p->pid(), cpu0, thread_cpu(p->pid()));
    if (extra.ok > 0 && !cpu.threads.empty())
        f.gui_us_per_request = double(cpu.threads.front().ns) / 1e3 / double(extra.ok);
    p->request_close();
    p->wait_exit(10s);
    return f;
}

// ---- the window in flood_host ---------------------------------------------------

class Host {
public:
    Host() {
        const std::string commands = dir.path() + "/commands", answers = dir.path() + "/answers";
        if (mkfifo(commands.c_str(), 0600) != 0 || mkfifo(answers.c_str(), 0600) != 0) return;
        // Ours first, without waiting for a writer; then the host's, which it
        // opens once it runs.
        _answers = open(answers.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        program.emplace(FLOOD_HOST_EXE, MORVANE_SOURCE_DIR, dir.path(), dir.path() + "/log",
                        std::vector<std::string>{commands, answers});
        window = program->wait_window(15s);
        const auto end = Clock::now() + 10s;
        while (window && _commands < 0 && Clock::now() < end) {
            _commands = open(commands.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (_commands < 0) std::this_thread::sleep_for(10ms);
        }
    }
    ~Host() {
        say("quit");
        if (program) program->wait_exit(10s);
        if (_commands >= 0) close(_commands);
        if (_answers >= 0) close(_answers);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool ok() const { return window && _commands >= 0 && _answers >= 0; }
    pid_t pid() const { return program->pid(); }

    void say(const std::string& command) {
        if (_commands < 0) return;
        const std::string line = command + "\n";
        if (write(_commands, line.data(), line.size()) < 0) std::perror("flood_bench: to the host");
    }
    // The next answer line, or nothing within `wait`.
    std::optional<std::string> answer(std::chrono::milliseconds wait) {
        const auto end = Clock::now() + wait;
        for (;;) {
            const std::size_t nl = _buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = _buffer.substr(0, nl);
                _buffer.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd pfd{_answers, POLLIN, 0};
            if (poll(&pfd, 1, int(std::min<long>(left.count(), 100))) <= 0) continue;
            char chunk[256];
            const ssize_t n = read(_answers, chunk, sizeof chunk);
            if (n > 0)
                _buffer.append(chunk, std::size_t(n));
            else
                std::this_thread::sleep_for(5ms);  // no writer yet, or it left
        }
    }

    TempDir dir;
    std::optional<Program> program;
    unsigned long window = 0;

private:
    int _commands = -1, _answers = -1;
    std::string _buffer;
};

struct Stretch {
    long from = 0, to = 0;  // log lines (posted by us) before and after
    double ms = 0;          // until all were shown
    PingProbe::Rounds rounds;
    long rss_after = -1;
    double gui_us_per_line = -1;
    std::string stopped;  // a limit that ended it
};

// Has the host post `count` lines (paced at `rate` a second, or 0 for as
// fast as it can), pinging meanwhile and watching the limits.
Stretch post(Host& host, PingProbe& probe, long from, long count, double rate, const Limits& limits,
             Clock::time_point deadline) {
    Stretch s;
    s.from = s.to = from;
    probe.take();
    const auto cpu0 = thread_cpu(host.pid());
    host.say((rate > 0 ? "pace " : "flood ") + std::to_string(count) + " " + std::to_string(rate));
    bool stop_sent = false;
    for (;;) {
        const std::optional<std::string> a = host.answer(100ms);
        if (a && a->rfind("done ", 0) == 0) {
            long posted = 0, ms = 0;
            std::sscanf(a->c_str(), "done %ld %ld", &posted, &ms);
            s.to = from + posted;
            s.ms = double(ms);
            break;
        }
        if (!host.program->alive()) {
            s.stopped = "the host ended";
            break;
        }
        if (stop_sent) continue;
        const long rss = rss_kib(host.pid()), available = mem_available_kib();
        if (rss > limits.max_rss_kib)
            s.stopped = "memory limit (" + count_text(limits.max_rss_kib / 1024) + " MiB resident)";
        else if (available >= 0 && available < limits.min_available_kib)
            s.stopped = "the machine's free memory fell below " + count_text(limits.min_available_kib / 1024) + " MiB";
        else if (Clock::now() > deadline)
            s.stopped = "time limit (" + std::to_string(limits.max_time.count()) + " s)";
        if (!s.stopped.empty()) {
            host.say("stop");
            stop_sent = true;
        }
    }
    s.rounds = probe.take();
    s.rss_after = rss_kib(host.pid());
    const CpuSpan cpu = cpu_between(host.pid(), cpu0, thread_cpu(host.pid()));
    if (s.to > s.from && !cpu.threads.empty())
        s.gui_us_per_line = double(cpu.threads.front().ns) / 1e3 / double(s.to - s.from);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    Limits limits;
    if (argc > 1) limits.max_lines = std::atol(argv[1]);
    if (argc > 2) limits.max_rss_kib = std::atol(argv[2]) * 1024;
    if (argc > 3) limits.max_time = std::chrono::seconds(std::atol(argv[3]));
    const long remote = argc > 4 ? std::atol(argv[4]) : 10000;
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "flood_bench: needs an X server (run under xvfb-run)\n");
        return 2;
    }

    // The reference: a bare Qt 6 window, idle.
    PingProbe::Rounds bare;
    {
        TempDir appdata;
        Program p(BARE_WINDOW_EXE, MORVANE_SOURCE_DIR, appdata.path(), appdata.path() + "/log");
        const unsigned long window = p.wait_window(15s);
        if (!window) {
            std::fprintf(stderr, "flood_bench: the bare window never appeared\n");
            return 1;
        }
        std::this_thread::sleep_for(1s);
        bare = idle_rounds(window, 5s);
        if (bare.ms.empty()) {
            std::fprintf(stderr, "flood_bench: the bare window does not answer _NET_WM_PING\n");
            return 1;
        }
        p.request_close();
        p.wait_exit(5s);
    }
    const std::string ref = stall(bare) + ", idle bare Qt 6 window";
    const auto stall_row = [&](const std::string& figure, const PingProbe::Rounds& r) {
        row(figure, ref, stall(r), ratio(r.worst(), bare.worst()) + " (max)");
    };

    if (remote > 0) {
        const RemoteFigures f = remote_requests(remote, limits.max_time);
        if (f.sent.ok == 0) {
            std::fprintf(stderr, "flood_bench: remote requests: %s\n",
                         f.error.empty() ? f.sent.stopped.c_str() : f.error.c_str());
            return 1;
        }
        stall_row("GUI stall, idle window (`_NET_WM_PING` round trip, max / p99)", f.idle);
        const std::string what = count_text(f.sent.ok) + " remote status requests (one log line each, " +
                                 fmt("%.0f a second", double(f.sent.ok) / f.sent.seconds) +
                                 (f.sent.stopped.empty() ? "" : "; stopped: " + f.sent.stopped) + ")";
        stall_row("GUI stall, " + what, f.flood);
        row("GUI thread CPU per remote request (its line and the request)", "–", fmt("%.0f µs", f.gui_us_per_request),
            "–");
    }

    Host host;
    PingProbe probe(host.window);
    if (!host.ok() || !probe.ok()) {
        std::fprintf(stderr, "flood_bench: flood_host: %s\n", host.ok() ? probe.error().c_str() : "did not start");
        return 1;
    }
    std::this_thread::sleep_for(2s);
    probe.take();
    if (remote <= 0) {
        std::this_thread::sleep_for(5s);
        stall_row("GUI stall, idle window (`_NET_WM_PING` round trip, max / p99)", probe.take());
    }
    const long rss0 = rss_kib(host.pid());
    const auto flood_start = Clock::now();
    long lines = 0, rss_100k = -1, lines_100k = 0;
    std::string stopped;
    for (const long target : {10'000L, 100'000L, 1'000'000L}) {
        const long goal = std::min(target, limits.max_lines);
        if (goal <= lines) break;
        const Stretch flood = post(host, probe, lines, goal - lines, 0, limits, flood_start + limits.max_time);
        lines = flood.to;
        stopped = flood.stopped;
        const double per_second = double(flood.to - flood.from) * 1000.0 / std::max(1.0, flood.ms);
        stall_row("GUI stall, log flood " + count_text(flood.from) + " → " + count_text(flood.to) + " lines (" +
                      fmt("%.0f lines a second", per_second) + (stopped.empty() ? "" : "; stopped: " + stopped) + ")",
                  flood.rounds);
        if (lines >= 100'000 && rss_100k < 0) {
            rss_100k = flood.rss_after;
            lines_100k = lines;
        }
        // A line every 100 ms, one at a time, as a run writes them; then as
        // many again without pings, for the CPU a line costs.
        const Stretch paced = post(host, probe, lines, 30, 10, limits, Clock::now() + 60s);
        probe.hold(true);
        const Stretch quiet = post(host, probe, paced.to, 30, 10, limits, Clock::now() + 60s);
        probe.hold(false);
        lines = quiet.to;
        stall_row("GUI stall at " + count_text(flood.to) + " lines, a line every 100 ms", paced.rounds);
        row("GUI thread CPU per line, one at a time, at " + count_text(flood.to) + " lines", "–",
            fmt("%.0f µs", quiet.gui_us_per_line), "–");
        if (!stopped.empty() || goal < target) break;
    }
    const long rss_end = rss_kib(host.pid());
    row("memory per log line after " + count_text(lines) + " lines (RSS growth)" +
            (stopped.empty() ? "" : "; stopped: " + stopped),
        "–", fmt("%.0f B", double(rss_end - rss0) * 1024.0 / double(std::max(1L, lines))), "–");
    if (rss_100k >= 0 && lines >= 2 * lines_100k)
        row("RSS growth from " + count_text(lines_100k) + " to " + count_text(lines) + " lines", "–",
            fmt("%.1f MB", double(rss_end - rss_100k) * 1024.0 / 1e6), "–");
    return 0;
}
