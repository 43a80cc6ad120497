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

std::vector<FollowedKey> KeyboardBackend::follow_keys(const std::vector<GlobalKey>& keys, const KeyDownFn&) {
    std::vector<FollowedKey> out;
    out.reserve(keys.size());
    for (const GlobalKey& k : keys)
        out.push_back({k.name, false, false,
                       k.take ? "this desktop lets Morvane neither follow it nor keep it from other programs" : ""});
    return out;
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
