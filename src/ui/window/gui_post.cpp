#include "ui/window/gui_post.hpp"

#include <chrono>

namespace morvane {
namespace {

// How long one drain may write before it lets the event loop run again.
constexpr auto kDrainBudget = std::chrono::milliseconds(8);
// Lines written between two looks at the clock.
constexpr std::size_t kLinesPerLook = 64;

}  // namespace

GuiSteps::GuiSteps(QObject* receiver, LineWriter write_lines)
    : _receiver(receiver), _write_lines(std::move(write_lines)) {}

GuiSteps::~GuiSteps() {
    std::lock_guard lock(_m);
    waiting_count().fetch_sub(static_cast<long>(_queue.size()));
}

std::atomic<long>& GuiSteps::waiting_count() {
    static std::atomic<long> n{0};
    return n;
}

void GuiSteps::post(std::function<void()> step) { push({std::move(step), {}}); }

void GuiSteps::post_line(QString msg, LogLevel level) { push({{}, {std::move(msg), level}}); }

void GuiSteps::push(Entry e) {
    {
        std::lock_guard lock(_m);
        _queue.push_back(std::move(e));
        waiting_count().fetch_add(1);
        if (_drain_posted) return;
        _drain_posted = true;
    }
    // The drain event goes to the receiver, so Qt drops it with the window.
    // Posted outside the lock: nothing else posts a drain until this one has
    // run, and a drain that ran at once (a wrong connection type) would
    // otherwise wait for the lock forever instead of failing the tests.
    post_step(_receiver, [this] { drain(); });
}

void GuiSteps::drain() {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kDrainBudget;
    std::vector<Line> lines;
    auto write_waiting_lines = [&] {
        if (lines.empty()) return;
        _write_lines(lines);
        lines.clear();
    };
    for (;;) {
        Entry e;
        {
            std::unique_lock lock(_m);
            if (_queue.empty()) {
                _drain_posted = false;
                break;
            }
            if (Clock::now() >= deadline && lines.empty()) {
                // Out of time: go behind timers, painting and input, and
                // carry on from here (the entries keep their order).
                lock.unlock();
                post_step(_receiver, [this] { drain(); });
                return;
            }
            e = std::move(_queue.front());
            _queue.pop_front();
            waiting_count().fetch_sub(1);
        }
        if (!e.step) {
            lines.push_back(std::move(e.line));
            if (lines.size() >= kLinesPerLook) write_waiting_lines();
            continue;
        }
        // A step sees every line posted before it already written.
        write_waiting_lines();
        e.step();
    }
    write_waiting_lines();
}

}  // namespace morvane
