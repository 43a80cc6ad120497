#pragma once
// A clock for the engine in virtual time: a sleep moves the time on to its
// deadline at once, so a run of minutes passes in milliseconds and every
// wait ends exactly when it is due. The wall clock moves with the steady
// one, and a test can make it jump, as when the system's time is set,
// while the steady clock goes on as before.

#include "engine/fine_wait.hpp"
#include "engine/run_clock.hpp"

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace morvane::testing {

class VirtualClock : public RunClock {
public:
    using wall_time = std::chrono::system_clock::time_point;

    // Virtual time starts at origin(); the wall clock at `wall`.
    explicit VirtualClock(wall_time wall = local_noon()) : _wall(wall) {}

    time_point now() const override {
        std::lock_guard lock(_m);
        return _now;
    }
    wall_time wall_now() const override {
        std::lock_guard lock(_m);
        return _wall;
    }
    bool sleep_until(time_point deadline, const Wakeup* wake) override {
        if (wake && wake->is_set()) return false;
        {
            std::lock_guard lock(_m);
            if (deadline > _now) advance_to(deadline);
            ++_sleeps;
        }
        // The other threads of a test get a turn while time flies here.
        std::this_thread::yield();
        return true;
    }

    // When the steady clock passes `at`, the wall clock jumps by `by`.
    void jump_wall_at(time_point at, std::chrono::system_clock::duration by) {
        std::lock_guard lock(_m);
        _jumps.push_back({at, by});
    }

    static time_point origin() { return time_point(std::chrono::hours(1000)); }
    // Seconds from origin() to `t`.
    static double seconds(time_point t) { return std::chrono::duration<double>(t - origin()).count(); }
    long sleeps() const {
        std::lock_guard lock(_m);
        return _sleeps;
    }

    // 12:00:00 local time on a day in the middle of a month.
    static wall_time local_noon() {
        std::tm tm{};
        tm.tm_year = 2024 - 1900;
        tm.tm_mon = 2;
        tm.tm_mday = 15;
        tm.tm_hour = 12;
        tm.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(std::mktime(&tm));
    }

private:
    struct Jump {
        time_point at;
        std::chrono::system_clock::duration by;
    };

    void advance_to(time_point t) {
        for (auto& j : _jumps)
            if (j.at > _now && j.at <= t) _wall += j.by;
        _wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(t - _now);
        _now = t;
    }

    mutable std::mutex _m;
    time_point _now = origin();
    wall_time _wall;
    std::vector<Jump> _jumps;
    long _sleeps = 0;
};

}  // namespace morvane::testing
