#include "gnome_shell.hpp"

#include <QImage>

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace morvane::e2e::wayland {

namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool on_path(const char* name) {
    const char* path = std::getenv("PATH");
    std::string p = path && *path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= p.size()) {
        const std::size_t end = std::min(p.find(':', start), p.size());
        if (::access((p.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

struct Reply {
    sd_bus_message* m = nullptr;
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~Reply() {
        sd_bus_message_unref(m);
        sd_bus_error_free(&e);
    }
};

constexpr const char* kMutterRd = "org.gnome.Mutter.RemoteDesktop";

}  // namespace

std::string GnomeShell::missing() {
    std::string out;
    if (!on_path("gnome-shell")) out += " gnome-shell";
    if (!fs::exists("/usr/libexec/xdg-desktop-portal")) out += " xdg-desktop-portal";
    if (!fs::exists("/usr/libexec/xdg-desktop-portal-gnome")) out += " xdg-desktop-portal-gnome";
    if (!on_path("dbus-daemon")) out += " dbus";
    return out.empty() ? out : "not installed:" + out;
}

std::unique_ptr<GnomeShell> GnomeShell::start(const std::string& app_id) {
    std::unique_ptr<GnomeShell> s(new GnomeShell());
    std::string tmpl = (fs::temp_directory_path() / "morvane-gnome-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    s->_dir = tmpl;
    const std::string runtime = s->_dir + "/runtime";
    for (const char* sub : {"/runtime", "/home", "/config", "/cache", "/data/applications"})
        fs::create_directories(s->_dir + sub);
    ::chmod(runtime.c_str(), 0700);
    write_all(s->_dir + "/data/applications/" + app_id + ".desktop",
              "[Desktop Entry]\nType=Application\nName=Morvane\nExec=/bin/true\n");
    const std::string socket_name = "morvane-gnome-" + std::to_string(::getpid());
    s->_socket = runtime + "/" + socket_name;
    s->_bus_address = "unix:path=" + s->_dir + "/bus";
    const char* path = std::getenv("PATH");
    // What the bus passes on to the portals it starts, and the shell gets:
    // a GNOME Wayland session of this run's own. The shell looks for
    // logind on the system bus wherever systemd's folders exist; this bus
    // stands in for it, so that the shell runs without a login session.
    const Env env{{"PATH", path && *path ? path : "/usr/bin:/bin"},
                  {"HOME", s->_dir + "/home"},
                  {"XDG_RUNTIME_DIR", runtime},
                  {"XDG_CONFIG_HOME", s->_dir + "/config"},
                  {"XDG_CACHE_HOME", s->_dir + "/cache"},
                  {"XDG_DATA_HOME", s->_dir + "/data"},
                  {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
                  {"XDG_CURRENT_DESKTOP", "GNOME"},
                  {"XDG_SESSION_DESKTOP", "gnome"},
                  {"XDG_SESSION_TYPE", "wayland"},
                  {"WAYLAND_DISPLAY", socket_name},
                  {"GSETTINGS_BACKEND", "keyfile"},
                  {"GTK_A11Y", "none"},
                  {"NO_AT_BRIDGE", "1"},
                  {"LANG", "C.UTF-8"},
                  {"DBUS_SESSION_BUS_ADDRESS", s->_bus_address},
                  {"DBUS_SYSTEM_BUS_ADDRESS", s->_bus_address}};
    // The bus starts the portal, its GNOME backend, the permission store
    // and the shortcuts provider on demand, and nothing else: the document
    // portal would mount a FUSE file system in the run's folder.
    const std::string services = s->_dir + "/services";
    fs::create_directories(services);
    for (const char* name : {"org.freedesktop.portal.Desktop", "org.freedesktop.impl.portal.desktop.gnome",
                             "org.freedesktop.impl.portal.PermissionStore", "org.gnome.Settings.GlobalShortcutsProvider"}) {
        const std::string file = std::string("/usr/share/dbus-1/services/") + name + ".service";
        std::error_code ec;
        if (fs::exists(file)) fs::copy_file(file, services + "/" + name + ".service", ec);
    }
    const std::string config = s->_dir + "/bus.conf";
    write_all(config,
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>" + s->_bus_address + "</listen><auth>EXTERNAL</auth>"
              "<servicedir>" + services + "</servicedir>"
              "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    s->_bus_process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"}, env,
        s->_dir + "/bus.log");
    const auto bus_deadline = Clock::now() + 10s;
    // The socket's file appears at bind, a moment before the bus listens
    // on it: until then a connection is refused (seen on two loaded cores).
    int r = 0;
    for (;;) {
        r = sd_bus_new(&s->_bus);
        if (r >= 0) r = sd_bus_set_address(s->_bus, s->_bus_address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(s->_bus, 1);
        if (r >= 0) r = sd_bus_start(s->_bus);
        if ((r != -ECONNREFUSED && r != -ENOENT) || Clock::now() >= bus_deadline) break;
        s->_bus = sd_bus_unref(s->_bus);
        std::this_thread::sleep_for(10ms);
    }
    if (r < 0) throw std::runtime_error("cannot connect to the session's bus: " + std::string(std::strerror(-r)) + "\n" + s->log());
    s->_shell = std::make_unique<ChildProcess>(
        std::vector<std::string>{"gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1280x720",
                                 "--wayland-display", socket_name},
        env, s->_dir + "/shell.log");
    s->wait_ready(60s);
    return s;
}

GnomeShell::~GnomeShell() {
    if (_bus) sd_bus_flush_close_unref(_bus);
    if (_shell) _shell->stop();
    if (_bus_process) _bus_process->stop();
    std::error_code ec;
    if (!_dir.empty()) fs::remove_all(_dir, ec);
}

void GnomeShell::wait_ready(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    bool up = false;
    while (Clock::now() < end) {
        if (!_shell->alive())
            throw std::runtime_error("gnome-shell ended at start (status " + std::to_string(_shell->status()) + "):\n" +
                                     log());
        // The shell takes its name before its script exports /org/gnome/Shell.
        up = up || (fs::exists(_socket) && has_owner(kMutterRd) && version().find("unknown") == std::string::npos);
        // Its startup ends with an animation into the Overview, and the
        // shell logs this line when that is over. Until then it takes no
        // shortcut, and a hide of the Overview during the animation (an
        // Escape) stops the startup for good: the Overview's controls wait
        // for an allocation a hidden Overview never gets, so the shell
        // ignores every shortcut from then on, grabbed ones included.
        if (up && read_all(_dir + "/shell.log").find("GNOME Shell started at") != std::string::npos) return;
        std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error(std::string("gnome-shell did not ") + (up ? "finish its startup" : "come up") + " within " +
                             std::to_string(timeout.count()) + " ms:\n" + log());
}

Env GnomeShell::client_env() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", path && *path ? path : "/usr/bin:/bin"},
            {"HOME", _dir + "/home"},
            {"XDG_RUNTIME_DIR", _dir + "/runtime"},
            {"XDG_CONFIG_HOME", _dir + "/config"},
            {"XDG_STATE_HOME", _dir + "/home/.local/state"},
            {"XDG_CURRENT_DESKTOP", "GNOME"},
            {"XDG_SESSION_TYPE", "wayland"},
            {"WAYLAND_DISPLAY", _socket},
            {"DBUS_SESSION_BUS_ADDRESS", _bus_address}};
}

bool GnomeShell::has_owner(const char* name) {
    Reply reply;
    int yes = 0;
    return sd_bus_call_method(_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "NameHasOwner", &reply.e, &reply.m, "s", name) >= 0 &&
           sd_bus_message_read(reply.m, "b", &yes) >= 0 && yes != 0;
}

std::string GnomeShell::version() {
    Reply reply;
    char* v = nullptr;
    const int r = sd_bus_get_property_string(_bus, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell",
                                             "ShellVersion", &reply.e, &v);
    if (r < 0) return std::string("(unknown: ") + (reply.e.message ? reply.e.message : std::strerror(-r)) + ")";
    std::string out = v;
    std::free(v);
    return out;
}

bool GnomeShell::overview_active() {
    Reply reply;
    int yes = 0;
    return sd_bus_get_property_trivial(_bus, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell",
                                       "OverviewActive", &reply.e, 'b', &yes) >= 0 &&
           yes != 0;
}

std::string GnomeShell::settings() const { return read_all(_dir + "/config/glib-2.0/settings/keyfile"); }

std::string GnomeShell::log() const {
    return "--- gnome-shell:\n" + read_all(_dir + "/shell.log") + "--- the bus and what it started:\n" +
           read_all(_dir + "/bus.log");
}

// The shell takes screenshots for the programs it trusts, GNOME's own
// screenshot tool among them, whose name the harness takes.
bool GnomeShell::screenshot(const std::string& path, std::string* why) {
    Reply reply;
    if (sd_bus_request_name(_bus, "org.gnome.Screenshot", SD_BUS_NAME_REPLACE_EXISTING) < 0 && !has_owner("org.gnome.Screenshot")) {
        *why = "cannot take the name org.gnome.Screenshot";
        return false;
    }
    int ok = 0;
    const char* written = nullptr;
    if (sd_bus_call_method(_bus, "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                           "org.gnome.Shell.Screenshot", "Screenshot", &reply.e, &reply.m, "bbs", 0, 0,
                           path.c_str()) < 0 ||
        sd_bus_message_read(reply.m, "bs", &ok, &written) < 0 || !ok) {
        *why = std::string("the shell took no screenshot: ") +
               (reply.e.message ? reply.e.message : "it answered false");
        return false;
    }
    return true;
}

bool GnomeShell::dialog_shown() {
    std::string why;
    const std::string shot = _dir + "/screen.png";
    if (!screenshot(shot, &why)) return false;
    const QImage image(QString::fromStdString(shot));
    if (image.isNull()) return false;
    // The portals' dialogs are light and centred; the desktop behind them
    // is dark blue.
    const QRgb c = image.pixel(image.width() / 2, image.height() / 2);
    return qRed(c) > 220 && qGreen(c) > 220 && qBlue(c) > 220;
}

bool GnomeShell::click_sharing_indicator(std::string* why) {
    const std::string shot = _dir + "/top-bar.png";
    if (!screenshot(shot, why)) return false;
    const QImage image(QString::fromStdString(shot));
    if (image.isNull()) {
        *why = "cannot read the screenshot " + shot;
        return false;
    }
    // The indicator is the top bar's orange button (#ff7800 on GNOME 48,
    // #b98508 on GNOME 43).
    long sx = 0, sy = 0, n = 0;
    for (int y = 0; y < std::min(image.height(), 40); ++y)
        for (int x = image.width() / 2; x < image.width(); ++x) {
            const QRgb c = image.pixel(x, y);
            if (qRed(c) >= 150 && qRed(c) - qBlue(c) >= 120 && qGreen(c) >= 60 && qGreen(c) <= 175 && qBlue(c) < 70) {
                sx += x;
                sy += y;
                ++n;
            }
        }
    if (n < 20) {
        *why = "no screen-sharing indicator in the top bar";
        return false;
    }
    const double cx = double(sx) / double(n), cy = double(sy) / double(n);
    // A pointer of a remote-desktop session of the harness's own: into the
    // top-right corner (the top-left one opens the Overview), then onto the
    // indicator, and a click.
    Reply create;
    const char* session = nullptr;
    if (sd_bus_call_method(_bus, kMutterRd, "/org/gnome/Mutter/RemoteDesktop", kMutterRd, "CreateSession", &create.e,
                           &create.m, "") < 0 ||
        sd_bus_message_read(create.m, "o", &session) < 0) {
        *why = std::string("no pointer session: ") + (create.e.message ? create.e.message : "");
        return false;
    }
    const std::string s = session;
    const std::string iface = std::string(kMutterRd) + ".Session";
    const auto call = [&](const char* method, const char* sig, auto... args) {
        Reply r;
        const int rc =
            sd_bus_call_method(_bus, kMutterRd, s.c_str(), iface.c_str(), method, &r.e, nullptr, sig, args...);
        if (rc < 0 && why->empty()) *why = std::string(method) + ": " + (r.e.message ? r.e.message : "");
        return rc >= 0;
    };
    why->clear();
    if (!call("Start", "")) return false;
    // A new session's first events may be lost while its device comes up
    // (longer on a loaded machine); a move into the corner can be repeated.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(150ms);
        call("NotifyPointerMotionRelative", "dd", 10000.0, -10000.0);
    }
    std::this_thread::sleep_for(100ms);
    call("NotifyPointerMotionRelative", "dd", cx - double(image.width() - 1), cy);
    std::this_thread::sleep_for(200ms);
    if (!call("NotifyPointerButton", "ib", 0x110, 1)) return false;  // BTN_LEFT
    // The press stops every session, this one too: its release has
    // nowhere to go.
    call("NotifyPointerButton", "ib", 0x110, 0);
    why->clear();
    return true;
}

}  // namespace morvane::e2e::wayland
