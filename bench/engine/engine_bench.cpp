// Runs the real engine with the X11 keyboard for a fixed number of keys at a
// 1 s interval and prints what an X client window of its own sees: the tap
// duration (key-down to key-up), the lateness of each key (the release of
// one key to the press of the next, less the interval), and the engine's
// CPU time per minute of running.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" engine_bench [keys]   (default 30)

#include "engine/morvane_engine.hpp"
#include "support/x_window.hpp"

#include <X11/Xlib.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double cpu_seconds(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU time of every thread but this one: the engine's worker and its X
// connection, since this thread only waits for events.
double engine_cpu_seconds() { return cpu_seconds(RUSAGE_SELF) - cpu_seconds(RUSAGE_THREAD); }

void print_row(const char* name, std::vector<double> v) {
    if (v.empty()) {
        std::printf("%-32s %10s\n", name, "no data");
        return;
    }
    std::sort(v.begin(), v.end());
    const auto rank = [&](double q) {  // nearest rank
        const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
        return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
    };
    std::printf("%-32s %10.2f %10.2f %10.2f %10.2f %6zu\n", name, v.front(), rank(0.5), rank(0.95), v.back(), v.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int keys = argc > 1 ? std::max(2, std::atoi(argv[1])) : 30;
    const auto& facility = morvane::system_keyboard();
    if (!facility.present()) {
        std::fprintf(stderr, "Keyboard dependency missing: %s\n", facility.missing_reason.c_str());
        return 1;
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "cannot open the X display\n");
        return 1;
    }
    const morvane::testing::FocusedWindow window(dpy);
    if (!window.focused()) {
        std::fprintf(stderr, "our window did not get the keyboard focus\n");
        return 1;
    }
    XEvent ev;

    morvane::MorvaneEngine engine;
    morvane::RunSettings settings;
    settings.keys = {"a"};
    settings.key_mode = morvane::KeyMode::press;
    settings.interval_mode = morvane::IntervalMode::fixed;
    settings.interval_fixed = 1;
    settings.stop_key = "f12";
    constexpr double interval_ms = 1000.0;

    std::printf("Morvane engine benchmark: %d keys, fixed 1 s interval, X11 keyboard; ~%d s\n", keys, keys + 1);
    std::fflush(stdout);
    engine.start(settings);
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = engine_cpu_seconds();

    std::vector<double> tap_ms, late_ms, cpu_per_min;
    Time last_press = 0, last_release = 0;
    bool have_release = false;
    int presses = 0, releases = 0;
    double cpu_at_press = 0;
    auto wall_at_press = t0;
    const auto deadline = t0 + std::chrono::seconds(keys * 3 + 10);
    pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
    while (releases < keys && std::chrono::steady_clock::now() < deadline) {
        if (!XPending(dpy)) {
            poll(&pfd, 1, 100);
            continue;
        }
        XNextEvent(dpy, &ev);
        if (ev.type == KeyPress) {
            const double cpu = engine_cpu_seconds();
            const auto wall = std::chrono::steady_clock::now();
            if (presses > 0) {
                const double wall_s = std::chrono::duration<double>(wall - wall_at_press).count();
                cpu_per_min.push_back((cpu - cpu_at_press) * 1000.0 * 60.0 / wall_s);
            }
            cpu_at_press = cpu;
            wall_at_press = wall;
            if (have_release) late_ms.push_back(static_cast<double>(ev.xkey.time - last_release) - interval_ms);
            last_press = ev.xkey.time;
            ++presses;
        } else if (ev.type == KeyRelease && presses > releases) {
            tap_ms.push_back(static_cast<double>(ev.xkey.time - last_press));
            last_release = ev.xkey.time;
            have_release = true;
            ++releases;
        }
    }
    const double run_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu_total = engine_cpu_seconds() - cpu0;
    engine.stop();

    std::printf("\n%-32s %10s %10s %10s %10s %6s\n", "figure", "min", "median", "p95", "max", "n");
    print_row("tap duration (ms)", tap_ms);
    print_row("lateness (ms)", late_ms);
    print_row("engine CPU (ms per minute)", cpu_per_min);
    std::printf("\nwhole run: %.1f s, engine CPU %.1f ms = %.2f ms per minute\n", run_s, cpu_total * 1000.0,
                cpu_total * 1000.0 * 60.0 / run_s);
    std::printf("times are X server event times (1 ms resolution), seen by the benchmark's own window\n");
    if (releases < keys) {
        std::fprintf(stderr, "only %d of %d keys arrived\n", releases, keys);
        return 1;
    }
    return 0;
}
