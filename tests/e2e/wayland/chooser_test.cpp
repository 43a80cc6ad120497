// The chooser as the program meets it (open_platform_keyboard with
// WAYLAND_DISPLAY set): sway's virtual keyboard; kwin's fake input for a
// program its desktop file allows; and with neither, XTest through XWayland
// with a warning that keys reach only X11 windows. On Wayland the stop key
// is never global.

#include "compositor.hpp"

#include "engine/keyboard_backend.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <unistd.h>

using namespace morvane::e2e::wayland;

namespace {

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

struct Chosen {
    morvane::KeyboardFacility facility;
    std::string error;
};

// Opens the platform keyboard as a client of `c` (Wayland and XWayland).
Chosen choose_on(const Compositor& c) {
    setenv("WAYLAND_DISPLAY", c.socket().c_str(), 1);
    setenv("DISPLAY", c.x_display().c_str(), 1);
    Chosen out;
    try {
        out.facility = morvane::KeyboardFacility{morvane::open_platform_keyboard(), ""};
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("DISPLAY");
    return out;
}

struct ChooserCase {
    const char* name;
    std::function<std::unique_ptr<Compositor>()> start;
    const char* notice_part;
    bool warns;
};

void PrintTo(const ChooserCase& c, std::ostream* os) { *os << c.name; }

class Chooser : public ::testing::TestWithParam<ChooserCase> {};

TEST_P(Chooser, TakesTheFirstWayInOffered) {
    std::unique_ptr<Compositor> c;
    ASSERT_NO_THROW(c = GetParam().start());
    const Chosen chosen = choose_on(*c);
    ASSERT_TRUE(chosen.error.empty()) << chosen.error << "\n" << c->log();
    ASSERT_TRUE(chosen.facility.present());
    EXPECT_NE(chosen.facility.notice.find(GetParam().notice_part), std::string::npos) << chosen.facility.notice;
    EXPECT_EQ(chosen.facility.notice_warns, GetParam().warns) << chosen.facility.notice;
    EXPECT_FALSE(chosen.facility.stop_key_global);
    // The key state comes from XWayland: a key nobody holds is up, and an
    // unknown name is refused as on X11.
    EXPECT_FALSE(chosen.facility.backend->is_key_down("f12"));
    EXPECT_THROW(chosen.facility.backend->is_key_down("no such key"), morvane::KeyboardError);
}

std::unique_ptr<Compositor> kwin_allowing(const std::string& exe) {
    return Compositor::start_kwin_checking({{{"morvane-test.desktop",
                                             "[Desktop Entry]\nType=Application\nName=Morvane test\nExec=" + exe +
                                                 "\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n"}}});
}

INSTANTIATE_TEST_SUITE_P(
    Wayland, Chooser,
    ::testing::Values(
        ChooserCase{"sway", [] { return Compositor::start(Compositor::Kind::sway); }, "zwp_virtual_keyboard_v1", false},
        ChooserCase{"kwin_desktop_file_allows", [] { return kwin_allowing(self_path()); }, "org_kde_kwin_fake_input",
                    false},
        ChooserCase{"kwin_without_desktop_file", [] { return Compositor::start_kwin_checking({}); },
                    "reach only X11 windows", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
