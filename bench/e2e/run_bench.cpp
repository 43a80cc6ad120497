// Figures of the real program under the real X server (run under xvfb-run):
// tap duration and key lateness of an auto-started run, the time from the
// stop key going down to the last key event, and the CPU an idle run uses.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/ci/bench/e2e/run_bench [presses] [idle_seconds]

#include "harness/x_harness.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

using namespace morvane::e2e;
using namespace std::chrono_literals;

namespace {

// Samples stay in arrival order until print, which sorts v in place; after that, front and back
// are the minimum and maximum.
struct Figures {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    void print(const char* what, const char* unit) {
        if (v.empty()) {
            std::printf("%-44s no samples\n", what);
            return;
        }
        std::sort(v.begin(), v.end());
        const double mean = std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
        // The median is the element at index size / 2, so an even count gives the upper of the two
        // middle values: of 4 samples, the third smallest.
        std::printf("%-44s n=%-3zu min %7.1f  median %7.1f  mean %7.1f  max %7.1f %s\n", what, v.size(), v.front(),
                    v[v.size() / 2], mean, v.back(), unit);
    }
};

// Added up over all launches by one_run and not reset between them; main prints the total once.
int presses_after_stop = 0;

bool run_key(const XKey& e) { return e.name == "a" || e.name == "b"; }

// One launch: waits for `presses` taps, then holds the stop key, either at a
// random moment of the interval or right after a key went down (so that the
// stop has to wait for the tap in progress).
bool one_run(KeyRecorder& rec, int presses, bool during_tap, Figures& tap, Figures& late, Figures& stop_to_last) {
    TempDir appdata;
    write_settings(appdata.path(), settings_document(profile_object({"a", "b"}, 1, true)));
    // The recorder outlives the launches, so its log still holds the keys of earlier ones.
    // Everything below counts from this index on.
    const size_t first = rec.events().size();
    // Declared after appdata and so destroyed before it: the directory object outlives the program
    // that uses its path.
    Program p(MORVANE_EXE, MORVANE_SOURCE_DIR, appdata.path(), appdata.path() + "/log");
    if (!p.wait_window(10s)) return false;
    rec.wait_focused(3s);
    auto count = [&] {
        int n = 0;
        const auto ev = rec.events();
        for (size_t i = first; i < ev.size(); ++i) n += run_key(ev[i]) && ev[i].press;
        return n;
    };
    // Three seconds per press plus ten, so 12 presses get 46 s. Running out of time does not fail
    // the launch; it goes on with the taps that came.
    const auto deadline = Clock::now() + std::chrono::seconds(presses * 3 + 10);
    while (count() < presses && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (during_tap) {
        // Waits for the count to move, polling each millisecond, so the stop key goes down soon
        // after a fresh key-down. The extra 5 s leave room for this even when the first wait used
        // up the deadline.
        const int seen = count();
        while (count() == seen && Clock::now() < deadline + 5s) std::this_thread::sleep_for(1ms);
        send_key("F12", true);
        std::this_thread::sleep_for(300ms);
        send_key("F12", false);
    } else {
        // A delay of 0 to 999 ms spreads the stop over the 1 s interval.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 1000));
        run("xdotool keydown F12");
        std::this_thread::sleep_for(300ms);
        run("xdotool keyup F12");
    }
    // Longer than the 1 s interval, so a run that missed the stop key would press again and be
    // recorded before the program is closed.
    std::this_thread::sleep_for(1500ms);
    p.request_close();
    p.wait_exit(5s);

    const auto all = rec.events();
    std::vector<XKey> ev(all.begin() + long(first), all.end());
    // Zero means that no F12 press was recorded; the stop figures below then get nothing from this
    // launch. Only the first press counts.
    std::uint32_t f12 = 0;
    for (const auto& e : ev)
        if (e.name == "F12" && e.press) {
            f12 = e.server;
            break;
        }
    std::vector<XKey> keys;
    for (const auto& e : ev)
        if (run_key(e)) keys.push_back(e);
    // Relies on key-downs and key-ups taking turns, starting with a key-down. With down at 5000,
    // up at 5040 and the next down at 6043, the tap is 40 ms and the lateness 6043 - 5040 - 1000 =
    // 3 ms. A last key-down without its key-up adds no tap.
    for (size_t i = 0; i + 1 < keys.size(); i += 2) {
        tap.add(double(keys[i + 1].server - keys[i].server));
        // Both times become doubles before the subtraction, so a key that comes early gives a
        // negative lateness.
        if (i + 2 < keys.size()) late.add(double(keys[i + 2].server) - double(keys[i + 1].server) - 1000.0);
    }
    // With F12 at 10200, a last key event at 10230 gives 30, and one at 9980 is clamped to 0.
    if (f12 && !keys.empty()) stop_to_last.add(std::max(0.0, double(keys.back().server) - double(f12)));
    // Key-ups are left out, since a stop may still have to release the key it holds. A key-down in
    // the same millisecond as F12 does not count either.
    for (const auto& k : keys) presses_after_stop += k.press && f12 && k.server > f12;
    return true;
}

// Returns -1 when no window appears. Otherwise CPU time is scaled to a minute: 0.05 s used in 30 s
// gives 0.1.
double idle_cpu_per_minute(KeyRecorder& rec, bool auto_start, int seconds) {
    (void)rec;
    TempDir appdata;
    // An interval far longer than the measurement: the run only waits.
    write_settings(appdata.path(), settings_document(profile_object({"a"}, 999999, auto_start)));
    Program p(MORVANE_EXE, MORVANE_SOURCE_DIR, appdata.path(), appdata.path() + "/log");
    if (!p.wait_window(10s)) return -1;
    std::this_thread::sleep_for(3s);  // past start-up, auto-start and the default split
    const double c0 = p.cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double c1 = p.cpu_seconds();
    // The measured time is the divisor, not the requested seconds, because a sleep can last longer
    // than asked.
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    p.request_close();
    p.wait_exit(5s);
    return (c1 - c0) * 60.0 / wall;
}

}  // namespace

int main(int argc, char** argv) {
    const int presses = argc > 1 ? std::atoi(argv[1]) : 12;
    const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "run_bench: needs an X server (run under xvfb-run)\n");
        return 2;
    }
    std::srand(unsigned(time(nullptr)));
    // The 20 by 20 window fills the bottom right corner of the 1920 by 1080 screen and is shared
    // by all launches below.
    KeyRecorder rec(1900, 1060, 20, 20);
    if (!rec.ok() || !rec.wait_focused(3s)) {
        std::fprintf(stderr, "run_bench: %s\n", rec.error().c_str());
        return 2;
    }
    Figures tap, late, stop_random, stop_in_tap;
    // Even launches stop at random and odd ones during a tap, so each stop figure gets at most
    // four samples. Only the first launch uses the requested number of presses; the others wait
    // for 3.
    for (int run_no = 0; run_no < 8; ++run_no) {
        const bool in_tap = run_no % 2 == 1;
        if (!one_run(rec, run_no == 0 ? presses : 3, in_tap, tap, late, in_tap ? stop_in_tap : stop_random)) {
            std::fprintf(stderr, "run_bench: the program's window never appeared\n");
            return 1;
        }
    }
    std::printf("Real program, X11 backend, keys a, b, fixed 1 s interval, stop key f12 via XTest\n");
    tap.print("tap duration (key-down to key-up)", "ms");
    late.print("lateness (next key-down - key-up - 1 s)", "ms");
    stop_random.print("stop key at random -> last key event", "ms");
    stop_in_tap.print("stop key during a tap -> last key event", "ms");
    std::printf("  (0: no key event came after the stop key went down)\n");
    std::printf("%-44s %d\n", "key-downs after the stop key went down", presses_after_stop);
    std::printf("%-44s %.3f s CPU per minute\n", "idle run (waiting 999999 s for its key)",
                idle_cpu_per_minute(rec, true, idle_seconds));
    std::printf("%-44s %.3f s CPU per minute\n", "idle window (engine stopped)",
                idle_cpu_per_minute(rec, false, idle_seconds));
    return 0;
}
