// Fine waits on Windows. From Windows 10 1803 on, a waitable timer made with
// CREATE_WAITABLE_TIMER_HIGH_RESOLUTION fires to a fraction of a millisecond
// without touching the system timer. Before that, the timer resolution is
// raised to 1 ms (timeBeginPeriod) for the length of each wait and lowered
// right after, so that it is only ever raised while a run or a TEST waits:
// a raised resolution costs the whole machine power.

#include "engine/fine_wait.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace morvane {

namespace {

// Named in the SDK from Windows 10 1803 on; older headers lack it.
constexpr DWORD kHighResolutionTimer = 0x00000002;

// One timer per thread (the run's worker, the window's thread for TEST),
// made with the thread's first wait and closed with the thread.
class ThreadTimer {
public:
    ThreadTimer() {
        _handle = ::CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS);
        _high_resolution = _handle != nullptr;
        if (!_handle) _handle = ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    }
    ~ThreadTimer() {
        if (_handle) ::CloseHandle(_handle);
    }
    ThreadTimer(const ThreadTimer&) = delete;
    ThreadTimer& operator=(const ThreadTimer&) = delete;

    HANDLE handle() const { return _handle; }
    bool high_resolution() const { return _high_resolution; }

private:
    HANDLE _handle = nullptr;
    bool _high_resolution = false;
};

ThreadTimer& thread_timer() {
    thread_local ThreadTimer timer;
    return timer;
}

}  // namespace

void fine_wait(std::chrono::nanoseconds d) {
    using std::chrono::steady_clock;
    const auto until = steady_clock::now() + d;
    ThreadTimer& timer = thread_timer();
    for (;;) {
        const auto left = until - steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return;
        if (!timer.handle()) {
            std::this_thread::sleep_for(left);
            continue;
        }
        // Relative due times are negative, in 100 ns units.
        LARGE_INTEGER due;
        due.QuadPart = -std::max<long long>(1, static_cast<long long>(left.count() / 100));
        const bool raised = !timer.high_resolution() && ::timeBeginPeriod(1) == TIMERR_NOERROR;
        if (::SetWaitableTimer(timer.handle(), &due, 0, nullptr, nullptr, FALSE)) {
            ::WaitForSingleObject(timer.handle(), INFINITE);
        } else {
            std::this_thread::sleep_for(left);
        }
        if (raised) ::timeEndPeriod(1);
        // A timer may fire a little before the steady clock says the time
        // has come: the loop waits out the rest.
    }
}

// A manual-reset event: once set it ends every wait of its run. The setter
// wakes the waiter through the system alone; the waiter leaves its wait
// without waiting for the setter (a std::stop_callback would, and
// libstdc++'s semaphore for that can miss its wake-up where it has no
// futex, leaving the worker asleep after a stop).
struct Wakeup::Impl {
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Where Windows gives no event, the flag alone, read between short waits.
    std::atomic<bool> set{false};
};

Wakeup::Wakeup() : _impl(std::make_unique<Impl>()) {}

Wakeup::~Wakeup() {
    if (_impl->event) ::CloseHandle(_impl->event);
}

void Wakeup::set() noexcept {
    _impl->set.store(true);
    if (_impl->event) ::SetEvent(_impl->event);
}

bool Wakeup::is_set() const noexcept { return _impl->set.load(); }

void Wakeup::reset() noexcept {
    if (_impl->event) ::ResetEvent(_impl->event);
    _impl->set.store(false);
}

bool fine_wait(std::chrono::nanoseconds d, const Wakeup& wake) {
    using std::chrono::steady_clock;
    const auto until = steady_clock::now() + d;
    const HANDLE event = wake._impl->event;
    ThreadTimer& timer = thread_timer();
    for (;;) {
        if (wake.is_set()) return false;
        const auto left = until - steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return true;
        LARGE_INTEGER due;
        due.QuadPart = -std::max<long long>(1, static_cast<long long>(left.count() / 100));
        const bool raised = !timer.high_resolution() && ::timeBeginPeriod(1) == TIMERR_NOERROR;
        if (event && timer.handle() && ::SetWaitableTimer(timer.handle(), &due, 0, nullptr, nullptr, FALSE)) {
            const HANDLE both[2] = {timer.handle(), event};
            ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
            // A timer left running past a wake-up fires into the next
            // wait's SetWaitableTimer, which restarts it: nothing to undo.
        } else {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            const DWORD step = static_cast<DWORD>(std::min<long long>(ms, event ? 0x7FFFFFFE : 10));
            if (event)
                ::WaitForSingleObject(event, step);
            else
                ::Sleep(step);
        }
        if (raised) ::timeEndPeriod(1);
    }
}

const char* fine_wait_kind() {
    const ThreadTimer& timer = thread_timer();
    if (!timer.handle()) return "sleep";
    return timer.high_resolution() ? "high-resolution timer" : "timer at 1 ms";
}

}  // namespace morvane
