// The chooser as the program meets it (open_platform_keyboard with
// WAYLAND_DISPLAY set): sway's virtual keyboard; kwin's fake input for a
// program a desktop file names (a test's own, the package's, the one
// scripts/run writes for a build), kwin running with its permission checks
// as in a Plasma session; and otherwise XTest through XWayland with a
// warning that keys reach only X11 windows, which on kwin says what would
// let the program in. On Wayland the stop key is never global.

#include "compositor.hpp"

#include "engine/keyboard_backend.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace morvane::e2e::wayland;
using namespace std::chrono_literals;

namespace {

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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

// A folder of the test's own, removed at the end.
struct TempFolder {
    TempFolder() {
        std::string t = (fs::temp_directory_path() / "morvane-chooser-XXXXXX").string();
        if (mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = t;
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

struct ScriptRun {
    int status = -1;
    std::string output;
};

// scripts/kde-grant for `program`, with `data_home` as XDG_DATA_HOME and no
// Plasma session around it.
ScriptRun kde_grant(const std::string& program, const fs::path& data_home) {
    const fs::path log = data_home.parent_path() / "kde-grant.log";
    fs::remove(log);
    ChildProcess p({"bash", std::string(MORVANE_SOURCE_DIR) + "/scripts/kde-grant", program},
                   {{"PATH", "/usr/bin:/bin"}, {"HOME", data_home.parent_path().string()}, {"XDG_DATA_HOME", data_home.string()}},
                   log.string());
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (p.alive() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return {p.alive() ? -1 : p.status(), read_text(log)};
}

// The desktop files scripts/kde-grant wrote there (name, contents).
std::vector<std::pair<std::string, std::string>> build_desktop_files(const fs::path& data_home) {
    std::vector<std::pair<std::string, std::string>> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_home / "applications", ec))
        files.emplace_back(e.path().filename().string(), read_text(e.path()));
    return files;
}

// The package's desktop file, for a program that lives at `exe` rather than
// /usr/bin/morvane.
std::string packaged_desktop_file_for(const std::string& exe) {
    std::string text = read_text(std::string(MORVANE_SOURCE_DIR) + "/packaging/morvane.desktop");
    const std::string exec = "\nExec=/usr/bin/morvane\n";
    const auto at = text.find(exec);
    if (at == std::string::npos) throw std::runtime_error("packaging/morvane.desktop has no Exec=/usr/bin/morvane");
    return text.replace(at, exec.size(), "\nExec=" + exe + "\n");
}

std::unique_ptr<Compositor> kwin_with(std::vector<std::pair<std::string, std::string>> files) {
    return Compositor::start_kwin_checking({std::move(files)});
}

struct ChooserCase {
    const char* name;
    std::function<std::unique_ptr<Compositor>()> start;
    const char* way_in;
    const char* notice_part;
    bool warns;
    // The notice names this program and the desktop file it would need.
    bool tells_what_lets_in;
};

void PrintTo(const ChooserCase& c, std::ostream* os) { *os << c.name; }

class Chooser : public ::testing::TestWithParam<ChooserCase> {};

TEST_P(Chooser, TakesTheFirstWayInOffered) {
    std::unique_ptr<Compositor> c;
    try {
        c = GetParam().start();
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    const Chosen chosen = choose_on(*c);
    ASSERT_TRUE(chosen.error.empty()) << chosen.error << "\n" << c->log();
    ASSERT_TRUE(chosen.facility.present());
    EXPECT_EQ(chosen.facility.way_in(), GetParam().way_in) << chosen.facility.notice << "\n" << c->log();
    EXPECT_NE(chosen.facility.notice.find(GetParam().notice_part), std::string::npos) << chosen.facility.notice;
    EXPECT_EQ(chosen.facility.notice_warns, GetParam().warns) << chosen.facility.notice;
    if (GetParam().tells_what_lets_in) {
        EXPECT_NE(chosen.facility.notice.find("none names " + self_exe()), std::string::npos) << chosen.facility.notice;
        EXPECT_NE(chosen.facility.notice.find("X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input"), std::string::npos)
            << chosen.facility.notice;
    }
    EXPECT_FALSE(chosen.facility.stop_key_global);
    // The key state comes from XWayland: a key nobody holds is up, and an
    // unknown name is refused as on X11.
    EXPECT_FALSE(chosen.facility.backend->is_key_down("f12"));
    EXPECT_THROW(chosen.facility.backend->is_key_down("no such key"), morvane::KeyboardError);
}

std::unique_ptr<Compositor> kwin_with_grant_of_scripts_run() {
    TempFolder home;
    const ScriptRun run = kde_grant(self_exe(), home.path / "data");
    if (run.status != 0) throw std::runtime_error("scripts/kde-grant failed: " + run.output);
    return kwin_with(build_desktop_files(home.path / "data"));
}

INSTANTIATE_TEST_SUITE_P(
    Wayland, Chooser,
    ::testing::Values(
        ChooserCase{"sway", [] { return Compositor::start(Compositor::Kind::sway); }, "wlr-virtual-keyboard",
                    "zwp_virtual_keyboard_v1", false, false},
        ChooserCase{"kwin_desktop_file_allows",
                    [] { return kwin_with({{"morvane-test.desktop", Compositor::desktop_file_granting(self_exe())}}); },
                    "kde-fake-input", "org_kde_kwin_fake_input", false, false},
        ChooserCase{"kwin_packaged_desktop_file",
                    [] { return kwin_with({{"morvane.desktop", packaged_desktop_file_for(self_exe())}}); },
                    "kde-fake-input", "org_kde_kwin_fake_input", false, false},
        ChooserCase{"kwin_desktop_file_of_scripts_run", &kwin_with_grant_of_scripts_run, "kde-fake-input",
                    "org_kde_kwin_fake_input", false, false},
        // kwin looks the program up by its path: a file for another one
        // grants nothing.
        ChooserCase{"kwin_desktop_file_of_another_program",
                    [] { return kwin_with({{"morvane.desktop", packaged_desktop_file_for("/usr/bin/true")}}); },
                    "xwayland", "reach only X11 windows", true, true},
        ChooserCase{"kwin_without_desktop_file", [] { return kwin_with({}); }, "xwayland", "reach only X11 windows",
                    true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// scripts/kde-grant, which scripts/run calls on a KDE session: a file named
// for the build that cannot pass for the package's, written once, and gone
// when its build is.
TEST(BuildGrant, NamesTheBuildOnceAndForgetsABuildThatIsGone) {
    TempFolder home;
    const fs::path data = home.path / "data";
    const fs::path build = home.path / "a build";
    fs::create_directories(build);
    const fs::path program = build / "morvane";
    fs::copy_file("/bin/true", program);
    const fs::path other = home.path / "other-morvane";
    fs::copy_file("/bin/true", other);

    ScriptRun run = kde_grant(program.string(), data);
    ASSERT_EQ(run.status, 0) << run.output;
    auto files = build_desktop_files(data);
    ASSERT_EQ(files.size(), 1u) << run.output;
    const auto [name, text] = files[0];
    EXPECT_TRUE(std::regex_match(name, std::regex("morvane-build-[0-9a-f]{12}\\.desktop"))) << name;
    EXPECT_NE(text.find("\nName=Morvane (the build at " + program.string() + ")\n"), std::string::npos) << text;
    // A path with a space is quoted, as kwin splits Exec= like a command.
    EXPECT_NE(text.find("\nExec=\"" + program.string() + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n"), std::string::npos) << text;
    EXPECT_NE(run.output.find("wrote " + (data / "applications" / name).string()), std::string::npos) << run.output;

    // Again: the same file, untouched, and the terminal says it is there.
    struct stat before {};
    ASSERT_EQ(stat((data / "applications" / name).c_str(), &before), 0);
    std::this_thread::sleep_for(20ms);
    run = kde_grant(program.string(), data);
    ASSERT_EQ(run.status, 0) << run.output;
    struct stat after {};
    ASSERT_EQ(stat((data / "applications" / name).c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(build_desktop_files(data), files);
    EXPECT_NE(run.output.find("is in place"), std::string::npos) << run.output;

    // Another build gets a file of its own; once the first build is gone,
    // its file goes with the next run.
    fs::remove(program);
    run = kde_grant(other.string(), data);
    ASSERT_EQ(run.status, 0) << run.output;
    files = build_desktop_files(data);
    ASSERT_EQ(files.size(), 1u) << run.output;
    EXPECT_NE(files[0].first, name);
    EXPECT_NE(files[0].second.find("\nExec=" + other.string() + "\n"), std::string::npos) << files[0].second;
    EXPECT_NE(run.output.find("removed " + (data / "applications" / name).string()), std::string::npos) << run.output;
}

TEST(BuildGrant, RefusesWhatADesktopFileCannotName) {
    TempFolder home;
    const fs::path data = home.path / "data";
    for (const char* folder : {"with\"quote", "with$dollar", "with%percent", "with\\backslash"}) {
        SCOPED_TRACE(folder);
        fs::create_directories(home.path / folder);
        const fs::path program = home.path / folder / "morvane";
        fs::copy_file("/bin/true", program);
        const ScriptRun run = kde_grant(program.string(), data);
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("cannot name"), std::string::npos) << run.output;
        EXPECT_TRUE(build_desktop_files(data).empty());
    }
    const ScriptRun run = kde_grant((home.path / "no such program").string(), data);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("is not a program"), std::string::npos) << run.output;
    EXPECT_TRUE(build_desktop_files(data).empty());
}

}  // namespace
