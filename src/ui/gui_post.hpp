#pragma once
// Handing work from another thread to the GUI thread.

#include <QMetaObject>
#include <QObject>

#include <mutex>
#include <utility>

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

}  // namespace morvane
