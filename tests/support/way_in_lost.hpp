#pragma once
// What every keyboard must do once its way in is lost: each call throws
// WayInLost with the reason, at once, an unknown key name included.

#include "engine/keyboard_backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace morvane::testing {

// The bound is far below D-Bus's own 25 s timeout and the backends' 10 s
// one: no call may wait on the desktop any more.
inline void expect_lost(KeyboardBackend& kb, const std::string& reason) {
    using namespace std::chrono_literals;
    const auto lost = [&](const char* what, auto call) {
        SCOPED_TRACE(what);
        const auto start = std::chrono::steady_clock::now();
        try {
            call();
            ADD_FAILURE() << "no WayInLost";
        } catch (const WayInLost& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
        } catch (const KeyboardError& e) {
            ADD_FAILURE() << "a plain KeyboardError: " << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    };
    lost("press", [&] { kb.press_key("b"); });
    lost("press again", [&] { kb.press_key("b"); });
    lost("release", [&] { kb.release_key("a"); });
    lost("key state", [&] { kb.is_key_down("f12"); });
    lost("unknown name", [&] { kb.press_key("nosuchkey"); });
    EXPECT_EQ(kb.reaches(), Reach::none);
}

}  // namespace morvane::testing
