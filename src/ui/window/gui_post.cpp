#include "ui/window/gui_post.hpp"

#include <algorithm>
#include <chrono>

namespace morvane {
namespace {

// How long one drain may write before it lets the event loop run again.
constexpr auto kDrainBudget = std::chrono::milliseconds(8);
// Entries taken from the queue at once, and written between two looks at
// the clock.
constexpr std::size_t kLinesPerLook = 64;

}  // namespace

GuiSteps::GuiSteps(QObject* receiver, LineWriter write_lines, std::size_t max_waiting_lines)
    : _receiver(receiver), _write_lines(std::move(write_lines)),
      _max_waiting_lines(std::max<std::size_t>(1, max_waiting_lines)) {}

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
        if (e.step) {
            _tail_lines = 0;
        } else {
            if (_tail_lines == _max_waiting_lines) {
                // The oldest line behind the last step goes; the line after
                // it (or this one) carries the count.
                auto oldest = _queue.end() - static_cast<std::ptrdiff_t>(_tail_lines);
                const std::int64_t skipped = oldest->skipped + 1;
                oldest = _queue.erase(oldest);
                (oldest == _queue.end() ? e : *oldest).skipped += skipped;
                --_tail_lines;
                waiting_count().fetch_sub(1);
            }
            ++_tail_lines;
        }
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
    std::vector<Entry> taken;
    taken.reserve(kLinesPerLook);
    std::vector<Line> lines;
    lines.reserve(kLinesPerLook);
    std::int64_t skipped = 0;  // left out before the first of `lines`
    auto write_waiting_lines = [&] {
        if (lines.empty() && skipped == 0) return;
        _write_lines(lines, skipped);
        lines.clear();
        skipped = 0;
    };
    for (;;) {
        {
            // A slice at a time under the lock: a thread that posts without
            // pause would otherwise win the lock back between every two
            // entries and keep the GUI thread waiting for it.
            std::unique_lock lock(_m);
            if (_queue.empty()) {
                _drain_posted = false;
                break;
            }
            if (Clock::now() >= deadline) {
                // Out of time: go behind timers, painting and input, and
                // carry on from here (the entries keep their order).
                lock.unlock();
                post_step(_receiver, [this] { drain(); });
                return;
            }
            while (!_queue.empty() && taken.size() < kLinesPerLook) {
                const bool step = bool(_queue.front().step);
                // A line at the front is one of the tail's when no step waits.
                if (!step && _queue.size() == _tail_lines) --_tail_lines;
                taken.push_back(std::move(_queue.front()));
                _queue.pop_front();
                if (step) break;  // it may post more; look again after it
            }
            waiting_count().fetch_sub(static_cast<long>(taken.size()));
        }
        for (Entry& e : taken) {
            if (!e.step) {
                // A gap starts a batch of its own, so the writer knows where it is.
                if (e.skipped > 0) {
                    write_waiting_lines();
                    skipped = e.skipped;
                }
                lines.push_back(std::move(e.line));
                continue;
            }
            // A step sees every line posted before it already written.
            write_waiting_lines();
            e.step();
        }
        taken.clear();
        write_waiting_lines();
    }
}

}  // namespace morvane
