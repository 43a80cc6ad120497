#include "engine/wayland/wayland_client.hpp"

#include "base/error_message.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace morvane::wayland {

Connection::Connection() {
    _display = wl_display_connect(nullptr);
    if (_display == nullptr) {
        const char* name = std::getenv("WAYLAND_DISPLAY");
        throw KeyboardError(std::string("cannot connect to the Wayland compositor '") + (name ? name : "") +
                            "': " + errno_message(errno));
    }
    static const wl_registry_listener listener = {&Connection::on_global, &Connection::on_global_remove};
    _registry = wl_display_get_registry(_display);
    wl_registry_add_listener(_registry, &listener, this);
    roundtrip();
}

Connection::~Connection() {
    if (_registry) wl_registry_destroy(_registry);
    if (_display) wl_display_disconnect(_display);
}

void Connection::on_global(void* data, wl_registry*, std::uint32_t name, const char* interface,
                           std::uint32_t version) {
    static_cast<Connection*>(data)->_globals.push_back({name, interface, version});
}

void Connection::on_global_remove(void* data, wl_registry*, std::uint32_t name) {
    auto& globals = static_cast<Connection*>(data)->_globals;
    std::erase_if(globals, [name](const Global& g) { return g.name == name; });
}

const Connection::Global* Connection::find(std::string_view interface) const {
    for (const auto& g : _globals)
        if (g.interface == interface) return &g;
    return nullptr;
}

void* Connection::bind(std::string_view interface, const wl_interface* type, std::uint32_t version) {
    const Global* g = find(interface);
    if (g == nullptr) return nullptr;
    return wl_registry_bind(_registry, g->name, type, std::min(version, g->version));
}

std::string Connection::error_text() const {
    const int err = wl_display_get_error(_display);
    if (err == 0) return "no error";
    if (err == EPROTO) {
        const wl_interface* iface = nullptr;
        std::uint32_t id = 0;
        const std::uint32_t code = wl_display_get_protocol_error(_display, &iface, &id);
        return std::string("the Wayland compositor refused a request (") + (iface ? iface->name : "?") + " error " +
               std::to_string(code) + ")";
    }
    return lost_text(err);
}

std::string Connection::lost_text(int err) {
    return std::string("the connection to the Wayland compositor was lost (") + errno_message(err) + ")";
}

bool Connection::lost() const {
    if (_lost.load()) return true;
    // A compositor that ended (or dropped us) leaves the socket hung up; a
    // poll that asks for no events sees that without reading, so it does
    // not disturb a call on another thread.
    pollfd fd{wl_display_get_fd(_display), 0, 0};
    if (::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        _lost.store(true);
        return true;
    }
    return false;
}

void Connection::fail(int err) {
    if (_lost_reason.empty()) _lost_reason = wl_display_get_error(_display) != 0 ? error_text() : lost_text(err);
    _lost.store(true);
    throw WayInLost(_lost_reason);
}

void Connection::throw_if_lost() {
    if (!_lost.load()) return;
    if (_lost_reason.empty()) {
        // Seen from outside (lost()) before a call met it: what the
        // compositor said last, a protocol error say, is still to be read.
        if (wl_display_get_error(_display) == 0 && wl_display_prepare_read(_display) == 0)
            (void)wl_display_read_events(_display);
        (void)wl_display_dispatch_pending(_display);
        _lost_reason = wl_display_get_error(_display) != 0 ? error_text() : lost_text(EPIPE);
    }
    throw WayInLost(_lost_reason);
}

void Connection::flush() {
    throw_if_lost();
    // A full socket buffer (a compositor that is slow to read) gives EAGAIN:
    // wait until it can take more.
    while (wl_display_flush(_display) < 0) {
        if (errno != EAGAIN) fail(errno);
        pollfd fd{wl_display_get_fd(_display), POLLOUT, 0};
        if (::poll(&fd, 1, 1000) < 0 && errno != EINTR) fail(errno);
    }
    if (wl_display_get_error(_display) != 0) fail(0);
}

void Connection::roundtrip() {
    throw_if_lost();
    if (wl_display_roundtrip(_display) < 0) fail(errno);
}

void Connection::dispatch_pending() {
    throw_if_lost();
    // The compositor's events (globals coming and going, a new keymap) are
    // few, but unread they would fill the socket until it drops us.
    while (wl_display_prepare_read(_display) != 0)
        if (wl_display_dispatch_pending(_display) < 0) fail(errno);
    pollfd fd{wl_display_get_fd(_display), POLLIN, 0};
    if (::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLIN | POLLHUP | POLLERR))) {
        if (wl_display_read_events(_display) < 0) fail(errno);
    } else {
        wl_display_cancel_read(_display);
    }
    if (wl_display_dispatch_pending(_display) < 0 || wl_display_get_error(_display) != 0) fail(errno);
}

std::uint32_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint32_t(std::uint64_t(ts.tv_sec) * 1000u + std::uint64_t(ts.tv_nsec) / 1000000u);
}

}  // namespace morvane::wayland
