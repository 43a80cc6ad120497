// Linux sleeps to the microsecond (high-resolution timers, a slack of 50 µs
// by default): a plain sleep is fine enough.

#include "engine/fine_wait.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace morvane {

void fine_wait(std::chrono::nanoseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    // sleep_until on the steady clock: a wake-up by a signal sleeps on.
    std::this_thread::sleep_until(until);
}

// A condition variable's timed wait is as fine as a sleep here.
struct Wakeup::Impl {
    mutable std::mutex m;
    std::condition_variable cv;
    bool set = false;  // under m
};

Wakeup::Wakeup() : _impl(std::make_unique<Impl>()) {}
Wakeup::~Wakeup() = default;

void Wakeup::set() noexcept {
    {
        std::lock_guard lock(_impl->m);
        _impl->set = true;
    }
    _impl->cv.notify_all();
}

void Wakeup::reset() noexcept {
    std::lock_guard lock(_impl->m);
    _impl->set = false;
}

bool Wakeup::is_set() const noexcept {
    std::lock_guard lock(_impl->m);
    return _impl->set;
}

bool fine_wait(std::chrono::nanoseconds d, const Wakeup& wake) {
    const auto until = std::chrono::steady_clock::now() + d;
    Wakeup::Impl& w = *wake._impl;
    std::unique_lock lock(w.m);
    return !w.cv.wait_until(lock, until, [&] { return w.set; });
}

const char* fine_wait_kind() { return "sleep"; }

}  // namespace morvane
