#pragma once
// One run setting shared between the GUI thread (writer) and the engine's
// worker (reader). Each single read or write is atomic; no ordering between
// different settings is promised.

#include <atomic>
#include <mutex>
#include <type_traits>
#include <utility>

namespace morvane {

template <typename T, bool Lockfree = std::is_arithmetic_v<T>>
class Setting;

// Whole numbers: a plain atomic.
template <typename T>
class Setting<T, true> {
    std::atomic<T> _v;

public:
    explicit Setting(T v = {}) : _v(v) {}
    Setting& operator=(T v) {
        _v.store(v);
        return *this;
    }
    T get() const { return _v.load(); }
    operator T() const { return get(); }
};

// Texts and key lists: a copy taken or replaced under a short lock, so the
// reader always gets a whole value and never one being changed in place.
template <typename T>
class Setting<T, false> {
    mutable std::mutex _m;
    T _v;

public:
    explicit Setting(T v = {}) : _v(std::move(v)) {}
    Setting& operator=(T v) {
        std::lock_guard lock(_m);
        _v = std::move(v);
        return *this;
    }
    T get() const {
        std::lock_guard lock(_m);
        return _v;
    }
    operator T() const { return get(); }
};

}  // namespace morvane
