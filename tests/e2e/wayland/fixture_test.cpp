// The compositor fixture itself: each compositor starts headless, offers a
// Wayland socket and an XWayland display, and the recorder's window gets the
// keyboard focus on it; stopping it removes its folder.

#include "compositor.hpp"
#include "recorder_client.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <filesystem>

using namespace morvane::e2e::wayland;
using namespace std::chrono_literals;

class CompositorFixture : public ::testing::TestWithParam<Compositor::Kind> {};

TEST_P(CompositorFixture, StartsOffersSocketsAndFocusesTheRecorder) {
    std::unique_ptr<Compositor> c;
    ASSERT_NO_THROW(c = Compositor::start(GetParam()));
    EXPECT_TRUE(std::filesystem::exists(c->socket())) << c->socket();
    EXPECT_EQ(c->x_display().rfind(':', 0), 0u) << "XWayland display: '" << c->x_display() << "'";
    EXPECT_EQ(env_value(c->client_env(), "WAYLAND_DISPLAY"), c->socket());
    EXPECT_EQ(env_value(c->client_env(), "DISPLAY"), c->x_display());
    // XWayland lets a client in (the program's window and its key state),
    // with the key the compositor hands its clients where it has one.
    if (const std::string auth = env_value(c->client_env(), "XAUTHORITY"); !auth.empty())
        setenv("XAUTHORITY", auth.c_str(), 1);
    if (Display* d = XOpenDisplay(c->x_display().c_str())) {
        XCloseDisplay(d);
    } else {
        ADD_FAILURE() << "XWayland on '" << c->x_display() << "' refuses a client\n" << c->log();
    }
    {
        WaylandRecorder recorder(*c, MORVANE_WAYLAND_RECORDER);
        EXPECT_TRUE(recorder.wait_focused(15s)) << recorder.log() << c->log();
    }
    EXPECT_TRUE(c->alive()) << c->log();
    const std::string dir = c->dir();
    c->stop();
    EXPECT_FALSE(std::filesystem::exists(dir));
}

INSTANTIATE_TEST_SUITE_P(Wayland, CompositorFixture,
                         ::testing::Values(Compositor::Kind::sway, Compositor::Kind::kwin, Compositor::Kind::mutter),
                         [](const auto& info) {
                             return info.param == Compositor::Kind::sway  ? "sway"
                                    : info.param == Compositor::Kind::kwin ? "kwin"
                                                                           : "mutter";
                         });
