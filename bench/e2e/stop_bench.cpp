// The real window with the real X11 keyboard (run under xvfb-run): how long
// after STOP, or after the stop key goes down, the status pill turns grey.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/ci/bench/e2e/stop_bench [rounds]

#include "harness/x_harness.hpp"
#include "ui/cards/controls_panel.hpp"
#include "ui/run_controller.hpp"
#include "ui/window/app_ui.hpp"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

using namespace std::chrono_literals;
using morvane::e2e::Clock;

namespace {

// Runs a nested event loop, so the window keeps painting and handling timers where a plain sleep
// would freeze it.
void pump(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The condition is tested before the clock, so one that already holds succeeds without handling an
// event. False means the time ran out.
bool pump_until(const std::function<bool()>& done, int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (Clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Takes its own copy, so sorting leaves the caller's samples in order.
void print(const char* what, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    const double mean = std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
    std::printf("%-40s n=%-3zu min %6.1f  median %6.1f  mean %6.1f  max %6.1f ms\n", what, v.size(), v.front(),
                v[v.size() / 2], mean, v.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "stop_bench: needs an X server (run under xvfb-run)\n");
        return 2;
    }
    morvane::e2e::TempDir appdata;
    // Both variables must be settled before the QApplication and the window exist: Qt picks its
    // platform plugin while the application is constructed, and a value left in the environment
    // could select one without X11.
    qputenv("APPDATA", appdata.path().c_str());
    qunsetenv("QT_QPA_PLATFORM");
    QApplication app(argc, argv);
    morvane::AppUI w(morvane::system_keyboard());
    w.show();
    pump(1200);
    // The keys go to a small window of our own, not into the program's form.
    morvane::e2e::KeyRecorder sink(1900, 1060, 20, 20);
    if (!sink.ok() || !sink.wait_focused(3s)) {
        std::fprintf(stderr, "stop_bench: %s\n", sink.error().c_str());
        return 2;
    }
    w.controller().form().keys.set("a");
    w.controller().form().interval_fixed.set("1");

    // Stamped inside the signal handler, so the figure does not depend on how soon pump_until
    // notices the change.
    Clock::time_point grey_at;
    QObject::connect(&w.controller(), &morvane::RunController::status_changed, [&](morvane::RunStatus s) {
        if (s == morvane::RunStatus::stopped) grey_at = Clock::now();
    });
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> phase(0, 1000);
    std::vector<double> by_button, by_key;
    // Even rounds stop through the controller and odd ones with the key, so 10 rounds make 20 runs
    // and 10 samples of each kind.
    for (int i = 0; i < rounds * 2; ++i) {
        const bool key = i % 2 == 1;
        w.controls().start_run(false);
        if (!pump_until([&] { return w.controller().status() == morvane::RunStatus::running; }, 5000)) {
            std::fprintf(stderr, "stop_bench: the run did not start\n");
            return 1;
        }
        pump(phase(rng) + 1000);  // somewhere in the second interval
        // Taken before the stop is asked for, so the time spent in the call itself is part of the
        // figure.
        const auto t0 = Clock::now();
        if (key) {
            morvane::e2e::send_key("F12", true);
        } else {
            // Calls the controller directly, so the figure holds no mouse click or button
            // handling.
            w.controller().stop();
        }
        if (!pump_until([&] { return w.controller().status() == morvane::RunStatus::stopped; }, 5000)) {
            std::fprintf(stderr, "stop_bench: the run did not stop\n");
            return 1;
        }
        (key ? by_key : by_button).push_back(std::chrono::duration<double, std::milli>(grey_at - t0).count());
        // The key stays down until the sample is stored, which keeps its release out of the
        // figure; it must be up again before a later round can press it anew.
        if (key) morvane::e2e::send_key("F12", false);
        // A stopped status and the end of running() are separate conditions. Waiting for the
        // second lets the old run finish before the next start_run, though after 5 s the loop goes
        // on regardless.
        pump_until([&] { return !w.controller().running(); }, 5000);
    }
    std::printf("Real window, X11 backend, keys a, fixed 1 s interval\n");
    print("STOP -> pill grey", by_button);
    print("stop key down (XTest) -> pill grey", by_key);
    w.close();
    return 0;
}
