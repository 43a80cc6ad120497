#pragma once
// Handing work from another thread to the GUI thread.

#include "engine/enums.hpp"

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

// ThreadSanitizer builds: GCC defines __SANITIZE_THREAD__, Clang has the feature.
#if defined(__SANITIZE_THREAD__)
#define MORVANE_TSAN_HANDOVER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MORVANE_TSAN_HANDOVER 1
#endif
#endif
#if defined(MORVANE_TSAN_HANDOVER)
#include <sanitizer/tsan_interface.h>
#endif

namespace morvane {

namespace detail {
// Qt hands a posted step to the receiving thread under a lock of its own,
// which ThreadSanitizer cannot see while Qt itself is not instrumented. In
// such builds the step releases one address that stands for that hand-over
// each time it is moved (the last time into Qt's own object, inside
// invokeMethod), and acquires it before it runs or is dropped; elsewhere
// these compile to nothing. They never block, so a step run on the wrong
// thread shows as a failure, not a hang.
#if defined(MORVANE_TSAN_HANDOVER)
inline char handover_token;
inline void handover_release() { __tsan_release(&handover_token); }
inline void handover_acquire() { __tsan_acquire(&handover_token); }
#else
inline void handover_release() {}
inline void handover_acquire() {}
#endif

template <typename F>
class HandedStep {
public:
    explicit HandedStep(F step) : _step(std::move(step)) { handover_release(); }
    HandedStep(HandedStep&& other) noexcept : _step(std::move(other._step)) { handover_release(); }
    HandedStep(const HandedStep&) = delete;
    HandedStep& operator=(const HandedStep&) = delete;
    HandedStep& operator=(HandedStep&&) = delete;
    ~HandedStep() { handover_acquire(); }

    void operator()() {
        handover_acquire();
        _step();
    }

private:
    F _step;
};
}  // namespace detail

// Posts `step` to run on `receiver`'s thread with zero delay, in posting
// order among all other posted steps, and returns at once. `step` must own
// copies of what it uses; it is dropped if `receiver` is gone by then.
template <typename F>
void post_step(QObject* receiver, F step) {
    QMetaObject::invokeMethod(receiver, detail::HandedStep<F>(std::move(step)), Qt::QueuedConnection);
}

// The window's own queue of steps and log lines for the GUI thread, kept in
// posting order. Posting one event per line lets a thread that logs without
// pause fill Qt's event queue faster than the GUI thread empties it, so
// timers, painting and input starve. Here only the first of a run of waiting
// entries posts an event; that one step writes what waits, consecutive log
// lines together, for a few milliseconds at most, and then posts itself
// anew behind whatever else the event loop has to do.
//
// The lines waiting behind the last waiting step are held to
// `max_waiting_lines`: a thread that logs faster than the window writes
// would otherwise grow the queue without bound. Past that, the oldest of
// them goes, and the writer is told how many went before the lines it gets.
class GuiSteps {
public:
    using Line = std::pair<QString, LogLevel>;  // message, level
    // Writes consecutive lines at once, on the GUI thread; `skipped` lines,
    // posted before the first of them, were left out.
    using LineWriter = std::function<void(const std::vector<Line>& lines, std::int64_t skipped)>;

    GuiSteps(QObject* receiver, LineWriter write_lines, std::size_t max_waiting_lines);
    GuiSteps(const GuiSteps&) = delete;
    GuiSteps& operator=(const GuiSteps&) = delete;
    ~GuiSteps();

    // Both callable from any thread; they copy and return at once.
    void post(std::function<void()> step);
    void post_line(QString msg, LogLevel level);

    // Entries waiting in any window's queue, so that a caller who runs the
    // event queue by hand can tell whether everything has been written.
    static bool any_waiting() { return waiting_count().load() > 0; }

private:
    struct Entry {
        std::function<void()> step;  // empty for a log line
        Line line;
        std::int64_t skipped = 0;  // lines left out just before this one
    };
    void push(Entry e);
    void drain();
    static std::atomic<long>& waiting_count();

    QObject* const _receiver;
    const LineWriter _write_lines;
    const std::size_t _max_waiting_lines;
    std::mutex _m;
    std::deque<Entry> _queue;
    std::size_t _tail_lines = 0;  // lines at the queue's end, behind its last step
    bool _drain_posted = false;
};

}  // namespace morvane
