// Side-by-side figures of the real program and its references, in one run,
// under the real X server (bench/compare runs it under xvfb-run):
//  - exec to window mapped: a bare Qt 6 window, the program, and the
//    program with 1,000 and 10,000 profiles in its settings file;
//  - CPU of a run (key `a` every 1 s) against the xdotool loop with the same
//    schedule, both typing into one focused X client of ours and both
//    measured from their first key on (start-up is not part of a run), per
//    thread from the kernel's schedstat; what each costs the X server beyond
//    its idle load; the CPU of one key (the run less a waiting run);
//  - a run waiting for its first key, and the idle window, against an idle
//    bare Qt 6 window;
//  - lateness (release to next press, less the 1 s interval) and tap length,
//    from the server's timestamps of the events that client receives.
// Prints markdown table rows: | figure | reference | Morvane | ratio |.
//
//   compare_bench [run_seconds] [launches]

#include "bench_kit.hpp"
#include "harness/x_harness.hpp"

#include <algorithm>
#include <csignal>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace morvane::bench;
using namespace morvane::e2e;
using namespace std::chrono_literals;


namespace {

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

int key_downs(const std::vector<XKey>& ev, std::size_t from, std::size_t to = std::size_t(-1)) {
    int n = 0;
    for (std::size_t i = from; i < ev.size() && i < to; ++i) n += ev[i].name == "a" && ev[i].press;
    return n;
}

// Waits for the first key-down of `a` from event `from` on; the index of
// that event, or nothing.
std::optional<std::size_t> first_key(const KeyRecorder& rec, std::size_t from, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const auto ev = rec.events();
        for (std::size_t i = from; i < ev.size(); ++i)
            if (ev[i].name == "a" && ev[i].press) return i;
        std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
}

// ---- CPU of a process over a span ------------------------------------------------

struct Span {
    CpuSpan cpu;
    double wall = 0;
    double server_ns = 0;  // the X server's CPU meanwhile
    double per_min() const { return wall > 0 ? double(cpu.total) / 1e9 * 60.0 / wall : -1; }
    double server_per_min() const { return wall > 0 ? server_ns / 1e9 * 60.0 / wall : -1; }
};

// The CPU of `pid` (each thread) and of the X server over the next `seconds`.
Span measure(pid_t pid, pid_t server, int seconds) {
    Span s;
    const auto c0 = thread_cpu(pid), s0 = thread_cpu(server);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto c1 = thread_cpu(pid), s1 = thread_cpu(server);
    s.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    s.cpu = cpu_between(pid, c0, c1);
    s.server_ns = double(total_ns(s1)) - double(total_ns(s0));
    return s;
}

// "main 0.150, QXcbEventQueue 0.010, Thread (pooled) ×3 0.002 s", per
// minute; threads of one name together, in the order they first appear.
std::string by_thread(const Span& s) {
    std::vector<std::pair<std::string, std::pair<int, std::uint64_t>>> named;
    for (const auto& t : s.cpu.threads) {
        auto it = std::find_if(named.begin(), named.end(), [&](const auto& n) { return n.first == t.name; });
        if (it == named.end()) it = named.insert(named.end(), {t.name, {0, 0}});
        ++it->second.first;
        it->second.second += t.ns;
    }
    std::string out;
    for (const auto& [name, n] : named) {
        if (!out.empty()) out += ", ";
        out += name + (n.first > 1 ? " ×" + std::to_string(n.first) : "");
        out += fmt(" %.3f", double(n.second) / 1e9 * 60.0 / s.wall);
    }
    out += " s";
    if (s.cpu.ended) out += " (" + std::to_string(s.cpu.ended) + " thread(s) ended meanwhile, not counted)";
    return out;
}

struct RunFigures {
    Span span;
    int keys = 0;  // key-downs within the span
    Schedule schedule;
    bool ok = false;
};

RunFigures morvane_run(KeyRecorder& rec, pid_t server, int seconds) {
    RunFigures f;
    TempDir appdata;
    write_settings(appdata.path(), settings_document(profile_object({"a"}, 1, true)));
    const std::size_t before = rec.events().size();
    Program p(MORVANE_EXE, MORVANE_SOURCE_DIR, appdata.path(), appdata.path() + "/log");
    if (!p.wait_window(15s)) return f;
    rec.wait_focused(3s);
    // From the first key on: start-up is not part of a run.
    const auto first = first_key(rec, before, 15s);
    if (!first) return f;
    f.span = measure(p.pid(), server, seconds);
    const std::size_t last = rec.events().size();
    p.request_close();
    p.wait_exit(5s);
    f.keys = key_downs(rec.events(), *first, last);
    f.schedule = schedule_of(rec.events(), *first, last);
    f.ok = true;
    return f;
}

// The xdotool loop with the run's schedule (a 30 ms tap every 1 s), from its
// first key on, for as many keys as the run gets plus one, so that it still
// runs when the span ends; it then ends by itself between two taps.
RunFigures xdotool_run(KeyRecorder& rec, pid_t server, int seconds) {
    RunFigures f;
    const std::size_t before = rec.events().size();
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string repeat = std::to_string(seconds + 2);
        execlp("xdotool", "xdotool", "key", "--delay", "60", "--repeat", repeat.c_str(), "--repeat-delay", "970", "a",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) return f;
    const auto first = first_key(rec, before, 15s);
    if (first) f.span = measure(pid, server, seconds);
    const std::size_t last = rec.events().size();
    int status = 0;
    const auto end = Clock::now() + 10s;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (!first || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return f;
    f.keys = key_downs(rec.events(), *first, last);
    f.schedule = schedule_of(rec.events(), *first, last);
    f.ok = true;
    return f;
}

// A window left alone (3 s past its start): the bare window, the program
// with its engine stopped, or the program in a run whose first key is due
// far beyond the span.
Span idle_window(const std::string& exe, std::optional<bool> run_waiting, pid_t server, int seconds) {
    TempDir appdata;
    if (run_waiting) write_settings(appdata.path(), settings_document(profile_object({"a"}, 999999, *run_waiting)));
    Program p(exe, MORVANE_SOURCE_DIR, appdata.path(), appdata.path() + "/log");
    if (!p.wait_window(15s)) return {};
    std::this_thread::sleep_for(3s);  // past start-up, auto-start and the default split
    const Span s = measure(p.pid(), server, seconds);
    p.request_close();
    p.wait_exit(5s);
    return s;
}


// Seconds of CPU per minute; below 10 ms in milliseconds, so that a small
// figure does not show as nothing.
std::string per_min(double v) { return v >= 0 && v < 0.01 ? fmt("%.2f ms", v * 1e3) : fmt("%.3f s", v); }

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
                c.ms.v.push_back(exec_to_map({c.exe}, MORVANE_SOURCE_DIR, appdata.path(), 30s));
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
    // The X server's own idle load, taken off what each run costs it.
    const double server_idle = server > 0 ? measure(server, -1, 3).per_min() : 0;
    const RunFigures ref = xdotool_run(rec, server, seconds);
    const RunFigures ours = morvane_run(rec, server, seconds);
    if (!ref.ok || !ours.ok) {
        std::fprintf(stderr, "compare_bench: the %s run sent no key\n", ref.ok ? "Morvane" : "xdotool");
        return 1;
    }
    const Span waiting = idle_window(MORVANE_EXE, true, server, seconds);
    const Span stopped = idle_window(MORVANE_EXE, false, server, seconds);
    const Span bare = idle_window(BARE_WINDOW_EXE, std::nullopt, server, seconds);

    const std::string span = " (" + std::to_string(seconds) + " s from the first key, per minute)";
    const std::string idle_span = " (" + std::to_string(seconds) + " s, per minute)";
    row("CPU of the process, key `a` every 1 s" + span, per_min(ref.span.per_min()) + " (xdotool loop)",
        per_min(ours.span.per_min()), ratio(ours.span.per_min(), ref.span.per_min()));
    // A key's own cost: the run less what waiting costs, over its keys.
    const double ours_key_ms = ours.keys > 0 ? (ours.span.per_min() - waiting.per_min()) * 1e3 /
                                                   (double(ours.keys) * 60.0 / ours.span.wall)
                                             : -1;
    const double ref_key_ms = ref.keys > 0 ? double(ref.span.cpu.total) / 1e6 / double(ref.keys) : -1;
    row("CPU of one key (the run less a waiting run, per key)", fmt("%.3f ms", ref_key_ms) + " (xdotool loop, all of it)",
        fmt("%.3f ms", ours_key_ms), ratio(ours_key_ms, ref_key_ms));
    row("CPU by thread, key `a` every 1 s" + span, by_thread(ref.span) + " (xdotool loop)", by_thread(ours.span), "–");
    row("CPU of a run waiting for its first key" + idle_span, per_min(bare.per_min()) + " (idle bare Qt 6 window)",
        per_min(waiting.per_min()), ratio(waiting.per_min(), bare.per_min()));
    row("CPU by thread, a run waiting for its first key" + idle_span, by_thread(bare) + " (idle bare Qt 6 window)",
        by_thread(waiting), "–");
    row("CPU of the idle window, engine stopped" + idle_span, per_min(bare.per_min()) + " (idle bare Qt 6 window)",
        per_min(stopped.per_min()), ratio(stopped.per_min(), bare.per_min()));
    if (server > 0)
        row("X server CPU beyond idle, key `a` every 1 s" + span, per_min(ref.span.server_per_min() - server_idle),
            per_min(ours.span.server_per_min() - server_idle),
            ratio(ours.span.server_per_min() - server_idle, ref.span.server_per_min() - server_idle));
    row("lateness p95 / max (release to next press − 1 s)",
        fmt("%.0f", ref.schedule.late.pct(0.95)) + fmt(" / %.0f ms", ref.schedule.late.max()),
        fmt("%.0f", ours.schedule.late.pct(0.95)) + fmt(" / %.0f ms", ours.schedule.late.max()),
        ratio(ours.schedule.late.max(), ref.schedule.late.max()) + " (max)");
    row("lateness median", fmt("%.0f ms", ref.schedule.late.median()), fmt("%.0f ms", ours.schedule.late.median()), "–");
    const auto taps = [](const Schedule& s) {
        return fmt("%.0f", s.tap.pct(0)) + fmt(" / %.0f", s.tap.median()) + fmt(" / %.0f ms", s.tap.max());
    };
    row("tap length min / median / max", taps(ref.schedule), taps(ours.schedule), "–");
    return 0;
}
