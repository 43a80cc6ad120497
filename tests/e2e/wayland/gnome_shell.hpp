#pragma once
// A headless GNOME Shell of the test's own, with the desktop's portals: a
// dbus-daemon for this run that starts xdg-desktop-portal, its GNOME backend,
// the permission store and gnome-control-center's shortcuts provider on
// demand (with this run's folders and settings), and gnome-shell --headless
// on it. What a user does
// in it (answering a dialog, clicking the top bar) the test does through
// Mutter's remote desktop, as GNOME's own tests do.

#include "compositor.hpp"

#include <chrono>
#include <memory>
#include <string>

struct sd_bus;

namespace morvane::e2e::wayland {

using Clock = std::chrono::steady_clock;

class GnomeShell {
public:
    // Empty when gnome-shell, xdg-desktop-portal, xdg-desktop-portal-gnome and
    // dbus-daemon are all installed; otherwise what is missing.
    static std::string missing();

    // Starts the bus and the shell and waits until the shell and Mutter's
    // remote desktop are on the bus, the Wayland socket is up and the shell
    // has finished starting up (it shows the Overview then). `app_id`
    // gets a desktop entry (<app_id>.desktop) in the session's data folder,
    // as an installed program has. Throws std::runtime_error with the logs.
    static std::unique_ptr<GnomeShell> start(const std::string& app_id);
    ~GnomeShell();
    GnomeShell(const GnomeShell&) = delete;
    GnomeShell& operator=(const GnomeShell&) = delete;

    // The environment a program of this session gets: the bus, the
    // Wayland socket, the folders.
    Env client_env() const;
    const std::string& bus_address() const { return _bus_address; }
    // gnome-shell's version ("48.7").
    std::string version();
    // The shell's Overview is shown (shortcuts of programs work only
    // outside it).
    bool overview_active();
    // The settings the session's programs wrote (GSETTINGS_BACKEND=keyfile).
    std::string settings() const;
    // Whether `name` has an owner on the session's bus.
    bool has_owner(const char* name);
    // What the shell and the services the bus started wrote.
    std::string log() const;
    // A dialog shows in the middle of the screen (seen in a screenshot).
    bool dialog_shown();
    // A click where the shell's screen-sharing indicator shows in the top
    // bar (the orange button whose click stops every remote-desktop
    // session), found in a screenshot; false when none shows.
    bool click_sharing_indicator(std::string* why);

    // A screenshot of the whole screen into `path` (PNG).
    bool screenshot(const std::string& path, std::string* why);

private:
    GnomeShell() = default;
    void wait_ready(std::chrono::milliseconds timeout);

    std::string _dir, _socket, _bus_address;
    std::unique_ptr<ChildProcess> _bus_process, _shell;
    sd_bus* _bus = nullptr;  // the harness's own connection
};

}  // namespace morvane::e2e::wayland
