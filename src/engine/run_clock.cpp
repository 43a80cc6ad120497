/*
 * Reads the system's clocks and turns a deadline into a remaining span for fine_wait to sleep off,
 * with or without a wake-up.
 */
#include "run_clock.hpp"

#include "fine_wait.hpp"

#include <algorithm>

namespace morvane {

namespace {

class RealClock final : public RunClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }

    bool sleep_until(time_point deadline, const Wakeup* wake) override {
        // Tested before the deadline, so a wake-up already set gives false even when the deadline
        // has passed too.
        if (wake && wake->is_set()) return false;
        const auto left = deadline - now();
        if (left <= duration::zero()) return true;
        if (!wake) {
            fine_wait(left);
            return true;
        }
        return fine_wait(left, *wake);
    }
};

}  // namespace

std::shared_ptr<RunClock> real_clock() {
    static const auto* const clock = new std::shared_ptr<RunClock>(std::make_shared<RealClock>());
    return *clock;
}

RunClock::duration clock_seconds(double s) {
    // About 3.16e9 s, or 3.16e18 ns, which a signed 64-bit count (up to 9.22e18) holds; the clamp
    // must precede the cast.
    constexpr double century = 100.0 * 365.25 * 24 * 3600;
    if (!(s > 0)) return RunClock::duration::zero();  // NaN too
    return std::chrono::duration_cast<RunClock::duration>(std::chrono::duration<double>(std::min(s, century)));
}

}  // namespace morvane
