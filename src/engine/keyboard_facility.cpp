// The process's one keyboard facility.

#include "keyboard_backend.hpp"

#include <exception>
#include <utility>

namespace morvane {

const char* reach_id(Reach r) {
    switch (r) {
    case Reach::all: return "all";
    case Reach::x11_only: return "x11-only";
    case Reach::none: return "none";
    }
    return "none";
}

const KeyboardFacility& system_keyboard() {
    // Obtained once (thread-safe local init) and never destroyed: a worker
    // may still be using the backend while static destructors run at exit.
    static const KeyboardFacility* const facility = []() -> const KeyboardFacility* {
        try {
            auto backend = open_platform_keyboard();
            if (!backend) return new KeyboardFacility{nullptr, "the keyboard could not be opened"};
            return new KeyboardFacility{std::move(backend), {}};
        } catch (const std::exception& e) {
            const std::string reason = e.what();
            return new KeyboardFacility{nullptr, reason.empty() ? "the keyboard could not be opened" : reason};
        } catch (...) {
            return new KeyboardFacility{nullptr, "the keyboard could not be opened"};
        }
    }();
    return *facility;
}

}  // namespace morvane
