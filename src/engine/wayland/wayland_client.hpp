#pragma once
// What the Wayland ways in share: a connection of our own to the compositor
// and the globals it offers, its failures as KeyboardError. The keys held
// are held_keys.hpp's, the seat's keymap seat_keymap.hpp's.

#include "engine/keyboard_backend.hpp"

#include <wayland-client.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::wayland {

// One connection and its registry. Not thread-safe: the backend using it
// makes every call under its own lock, except lost().
//
// A connection that failed once (the compositor gone, or a protocol error,
// after which the compositor drops the client) stays lost: every later call
// throws WayInLost at once.
class Connection {
public:
    // Connects to WAYLAND_DISPLAY and collects the globals; throws
    // KeyboardError when the compositor cannot be reached.
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    wl_display* display() const { return _display; }

    struct Global {
        std::uint32_t name;
        std::string interface;
        std::uint32_t version;
    };
    const Global* find(std::string_view interface) const;
    // Binds a global at min(its version, `version`); nullptr when absent.
    void* bind(std::string_view interface, const wl_interface* type, std::uint32_t version);

    // Sends what is queued; throws WayInLost when the connection is lost
    // (a protocol error, the compositor gone).
    void flush();
    // Waits until the compositor has handled everything sent so far and
    // handles its answers; throws as flush does.
    void roundtrip();
    // Handles events already in the socket without waiting; throws as
    // flush does.
    void dispatch_pending();

    // Whether the connection is lost: it failed, or the compositor closed
    // it (seen without reading from it). Safe from any thread, and cheap.
    bool lost() const;

    // The connection's error as text, for messages.
    std::string error_text() const;

private:
    // Marks the connection lost with its error (the display's, else `err`)
    // and throws WayInLost.
    [[noreturn]] void fail(int err);
    void throw_if_lost();
    static std::string lost_text(int err);

    static void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version);
    static void on_global_remove(void* data, wl_registry*, std::uint32_t name);

    wl_display* _display = nullptr;
    wl_registry* _registry = nullptr;
    std::vector<Global> _globals;
    mutable std::atomic<bool> _lost{false};
    std::string _lost_reason;  // written under the owner's lock before _lost is set by fail()
};

// Milliseconds of the monotonic clock, the time stamps of our key events.
std::uint32_t now_ms();

}  // namespace morvane::wayland
