#pragma once
// Handing work from another thread to the GUI thread.

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace morvane {

namespace detail {
// Qt hands a posted step to the receiving thread under a lock of its own,
// which ThreadSanitizer cannot see while Qt itself is not instrumented.
// Passing the step through this lock too makes the hand-over visible to it;
// the GUI thread never waits here longer than a post takes. Never destroyed,
// so a worker still posting while the process ends finds it intact.
inline std::mutex& handover_lock() {
    static auto* m = new std::mutex;
    return *m;
}
}  // namespace detail

// Posts `step` to run on `receiver`'s thread with zero delay, in posting
// order among all other posted steps, and returns at once. `step` must own
// copies of what it uses; it is dropped if `receiver` is gone by then.
template <typename F>
void post_step(QObject* receiver, F step) {
    std::lock_guard lock(detail::handover_lock());
    QMetaObject::invokeMethod(
        receiver,
        [step = std::move(step)]() mutable {
            { std::lock_guard lock(detail::handover_lock()); }
            step();
        },
        Qt::QueuedConnection);
}

// The window's own queue of steps and log lines for the GUI thread, kept in
// posting order. Posting one event per line lets a thread that logs without
// pause fill Qt's event queue faster than the GUI thread empties it, so
// timers, painting and input starve. Here only the first of a run of waiting
// entries posts an event; that one step writes what waits, consecutive log
// lines together, for a few milliseconds at most, and then posts itself
// anew behind whatever else the event loop has to do.
class GuiSteps {
public:
    using Line = std::pair<QString, QString>;  // message, level
    // Writes consecutive lines at once, on the GUI thread.
    using LineWriter = std::function<void(const std::vector<Line>&)>;

    GuiSteps(QObject* receiver, LineWriter write_lines);
    GuiSteps(const GuiSteps&) = delete;
    GuiSteps& operator=(const GuiSteps&) = delete;
    ~GuiSteps();

    // Both callable from any thread; they copy and return at once.
    void post(std::function<void()> step);
    void post_line(QString msg, QString level);

    // Entries waiting in any window's queue, so that a caller who runs the
    // event queue by hand can tell whether everything has been written.
    static bool any_waiting() { return waiting_count().load() > 0; }

private:
    struct Entry {
        std::function<void()> step;  // empty for a log line
        Line line;
    };
    void push(Entry e);
    void drain();
    static std::atomic<long>& waiting_count();

    QObject* const _receiver;
    const LineWriter _write_lines;
    std::mutex _m;
    std::deque<Entry> _queue;
    bool _drain_posted = false;
};

}  // namespace morvane
