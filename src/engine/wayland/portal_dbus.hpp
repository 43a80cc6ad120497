#pragma once
// Talking to the desktop's portals over sd-bus: requests whose answer comes
// later in a Response signal, and the small owners of sd-bus objects. Shared
// by the GNOME keyboard and the stop key's global shortcut.

#include "engine/keyboard_backend.hpp"

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace morvane::wayland::portal {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kPortalRequest = "org.freedesktop.portal.Request";
inline constexpr const char* kPortalSession = "org.freedesktop.portal.Session";
inline constexpr const char* kPortalShortcuts = "org.freedesktop.portal.GlobalShortcuts";
inline constexpr const char* kPortalRegistry = "org.freedesktop.host.portal.Registry";

using Clock = std::chrono::steady_clock;

// One sd-bus call's error, freed on every way out.
struct BusError {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&e); }
};

struct Message {
    sd_bus_message* m = nullptr;
    ~Message() { sd_bus_message_unref(m); }
};

struct Slot {
    sd_bus_slot* s = nullptr;
    ~Slot() { sd_bus_slot_unref(s); }
    void reset() { s = sd_bus_slot_unref(s); }
};

// What a portal Request answered in its Response signal: the response code
// and the string and number members of its results, and the shortcuts a
// GlobalShortcuts answer lists (id -> its trigger_description, "" without).
struct PortalAnswer {
    bool done = false;
    std::uint32_t response = 2;
    std::map<std::string, std::string> strings;
    std::map<std::string, std::uint32_t> numbers;
    std::map<std::string, std::string> shortcuts;
    std::string parse_error;
};

// The error's own text, else the errno's.
std::string error_text(const sd_bus_error& e, int r);

// A name that a request or session token may carry in an object path.
std::string path_element(std::string s);

// Our connection's unique name as a path element ("1_42"); throws
// KeyboardError without one.
std::string unique_element(sd_bus* bus);

// Whether the portal has interface `iface` (its "version" property reads).
bool portal_has(sd_bus* bus, const char* iface);

// A method call to the portal whose handle_token will be `token`; gives
// the path its Request object gets.
std::string new_portal_call(sd_bus* bus, Message& call, const char* iface, const char* method,
                            const std::string& sender, const std::string& token);

// Sends the call and waits up to `timeout` for its Request's Response,
// whatever its code; throws KeyboardError (saying what failed: "... failed
// to <what>") when the call fails or no answer comes. `append_result` is the
// result of building the call (negative: it failed). `quit`, when given,
// ends the wait early.
PortalAnswer portal_answer(sd_bus* bus, Message& call, const std::string& handle, int append_result,
                           std::chrono::milliseconds timeout, const std::string& what,
                           const std::atomic<bool>* quit = nullptr);

// portal_answer that also throws KeyboardError on a refusal (any code but 0).
PortalAnswer portal_request(sd_bus* bus, Message& call, const std::string& handle, int append_result,
                            std::chrono::milliseconds timeout, const std::string& what,
                            const std::atomic<bool>* quit = nullptr);

// Tells the portal which desktop entry (`app_id`.desktop) our connection
// `bus` belongs to, as an unsandboxed program must before its first portal
// call for the desktop to know it (xdg-desktop-portal 1.19 and later; GNOME
// 48 binds no shortcut for a program without one). Empty when registered or
// when the portal has no registry (older portals ask for none); otherwise the
// portal's reason.
std::string portal_register(sd_bus* bus, const std::string& app_id);

}  // namespace morvane::wayland::portal
