/*
 * Makes method calls to the desktop portal and turns the Response signals that follow into
 * PortalAnswer values. A caller gets the message and the expected request path from
 * new_portal_call, appends its arguments, and passes both to portal_answer or portal_request.
 * These subscribe to the path, send the call and run the bus on the calling thread until
 * on_response has filled the answer. Failures there become KeyboardError, while portal_register
 * returns its reason as text and portal_has just says false.
 */
#include "engine/wayland/portal_dbus.hpp"

#include "base/error_message.hpp"

#include <algorithm>
#include <cstring>

namespace morvane::wayland::portal {
namespace {

// GlobalShortcuts' "shortcuts" member, a(sa{sv}): each id with its
// trigger_description.
int read_shortcuts(sd_bus_message* m, std::map<std::string, std::string>& out) {
    // Every container entered must be read to its end and left again, in reverse order, or sd-bus
    // refuses the next step. Entering gives a positive number for an element, 0 at the end of an
    // array and a negative errno on failure, which is why r is tested again after each loop.
    int r = sd_bus_message_enter_container(m, 'v', "a(sa{sv})");
    if (r < 0) return r;
    if ((r = sd_bus_message_enter_container(m, 'a', "(sa{sv})")) < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'r', "sa{sv}")) > 0) {
        const char* id = nullptr;
        if ((r = sd_bus_message_read(m, "s", &id)) < 0) return r;
        // The entry is made before its properties are read, so a shortcut without a trigger is
        // still listed. The reference stays valid because a std::map does not move its elements.
        std::string& trigger = out[id ? id : ""];
        if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
        while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
            const char* key = nullptr;
            const char* contents = nullptr;
            char type = 0;
            if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
            if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
            // The type is checked along with the name, so a trigger_description that is not a
            // string is skipped like an unknown property instead of failing the whole answer.
            if (std::strcmp(key, "trigger_description") == 0 && contents && std::strcmp(contents, "s") == 0) {
                const char* value = nullptr;
                if ((r = sd_bus_message_read(m, "v", "s", &value)) < 0) return r;
                trigger = value ? value : "";
            } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
                return r;
            }
            if ((r = sd_bus_message_exit_container(m)) < 0) return r;
        }
        if (r < 0) return r;
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;  // a{sv}
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;  // (sa{sv})
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;  // a(sa{sv})
    return sd_bus_message_exit_container(m);                  // v
}

int read_answer(sd_bus_message* m, PortalAnswer& a) {
    int r = sd_bus_message_read(m, "u", &a.response);
    if (r < 0) return r;
    if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        const char* contents = nullptr;
        char type = 0;
        if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
        if (contents && (std::strcmp(contents, "s") == 0 || std::strcmp(contents, "o") == 0)) {
            const char* value = nullptr;
            // Strings and object paths both read into a char pointer, so the variant's own
            // signature can serve as the type. The text belongs to the message and is copied into
            // the map.
            if ((r = sd_bus_message_read(m, "v", contents, &value)) < 0) return r;
            a.strings[key] = value ? value : "";
        } else if (contents && std::strcmp(contents, "u") == 0) {
            std::uint32_t value = 0;
            if ((r = sd_bus_message_read(m, "v", "u", &value)) < 0) return r;
            // Numbers go to their own map, so a caller must look for a result under the type the
            // portal sends. Results of other types are skipped.
            a.numbers[key] = value;
        } else if (contents && std::strcmp(contents, "a(sa{sv})") == 0 && std::strcmp(key, "shortcuts") == 0) {
            if ((r = read_shortcuts(m, a.shortcuts)) < 0) return r;
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// Runs inside sd_bus_process. The first Response counts and later ones are ignored, as
// portal_answer may listen on two paths. An unreadable message also sets done: the wait ends at
// once and portal_answer reports parse_error, rather than running into the timeout.
int on_response(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& a = *static_cast<PortalAnswer*>(userdata);
    if (a.done) return 0;
    const int r = read_answer(m, a);
    if (r < 0) a.parse_error = errno_message(-r);
    a.done = true;
    return 0;
}


}  // namespace

std::string error_text(const sd_bus_error& e, int r) {
    if (e.message && *e.message) return e.message;
    if (e.name && *e.name) return e.name;
    // sd-bus returns errors as negative errno values, while errno_message is given the positive
    // number.
    return errno_message(r < 0 ? -r : r);
}

std::string path_element(std::string s) {
    if (!s.empty() && s[0] == ':') s.erase(0, 1);
    // Object paths allow only ASCII letters, digits and underscores. The change is made byte by
    // byte and can make different names equal: a-b and a.b both become a_b, and é in UTF-8 becomes
    // two underscores.
    for (char& c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
    return s;
}

std::string new_portal_call(sd_bus* bus, Message& call, const char* iface, const char* method,
                            const std::string& sender, const std::string& token) {
    if (sd_bus_message_new_method_call(bus, &call.m, kPortalName, kPortalPath, iface, method) < 0)
        throw KeyboardError("out of memory while talking to the desktop's portal");
    // With sender 1_42 and token t1 the path ends in /request/1_42/t1. It matches the portal's
    // Request only if the caller appends the same token as handle_token and takes sender from
    // unique_element() on this bus.
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

PortalAnswer portal_answer(sd_bus* bus, Message& call, const std::string& handle, int append_result,
                           std::chrono::milliseconds timeout, const std::string& what,
                           const std::atomic<bool>* quit) {
    // The match goes in before the call, so that an answer given at once is
    // not missed.
    if (append_result < 0) throw KeyboardError("out of memory while talking to the desktop's portal");
    // Declared before the slots, so it is destroyed after them: the matches hold a pointer to it
    // and must go first.
    PortalAnswer answer;
    Slot match;
    int r = sd_bus_match_signal(bus, &match.s, nullptr, handle.c_str(), kPortalRequest, "Response", on_response,
                                &answer);
    if (r < 0) throw KeyboardError(std::string("cannot follow the desktop portal's answer: ") + errno_message(-r));
    BusError err;
    Message reply;
    // Blocks until the method reply, with sd-bus's default time limit; neither timeout nor quit
    // applies yet. A Response that arrives meanwhile is queued and reaches on_response in the loop
    // below.
    r = sd_bus_call(bus, call.m, 0, &err.e, &reply.m);
    if (r < 0) throw KeyboardError("the desktop's portal failed to " + what + ": " + error_text(err.e, r));
    // Portals older than the handle_token convention answer on a path of
    // their own choosing.
    const char* given = nullptr;
    Slot other;
    if (sd_bus_message_read(reply.m, "o", &given) >= 0 && given && handle != given && !answer.done)
        sd_bus_match_signal(bus, &other.s, nullptr, given, kPortalRequest, "Response", on_response, &answer);

    // The time for the user's answer starts here, after the reply, on a clock that does not jump
    // when the system time is set.
    const auto deadline = Clock::now() + timeout;
    while (!answer.done) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0)
            throw KeyboardError(std::string("lost the session bus while waiting for the desktop's portal: ") +
                                errno_message(-r));
        // One call handles at most one message, so go round again until nothing is pending. An
        // answer already received thus wins over quit and the deadline.
        if (r > 0) continue;
        if (quit && quit->load()) throw KeyboardError("closing");
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            throw KeyboardError("the desktop's portal did not answer within " +
                                std::to_string(timeout.count() / 1000) + " s when asked to " + what +
                                ". Start Morvane again and answer the desktop's question.");
        // A change of quit does not wake the bus, so with it the sleep is cut to 100,000 µs and
        // the flag is seen within about 0.1 s. Without it the sleep may last all the time left.
        sd_bus_wait(bus, quit ? std::min<std::uint64_t>(100'000, std::uint64_t(left.count()))
                              : std::uint64_t(left.count()));
    }
    // Members read before the error may already be in answer; throwing here keeps a half-read one
    // from the caller.
    if (!answer.parse_error.empty())
        throw KeyboardError("the desktop's portal sent an answer Morvane cannot read: " + answer.parse_error);
    return answer;
}

PortalAnswer portal_request(sd_bus* bus, Message& call, const std::string& handle, int append_result,
                            std::chrono::milliseconds timeout, const std::string& what,
                            const std::atomic<bool>* quit) {
    PortalAnswer answer = portal_answer(bus, call, handle, append_result, timeout, what, quit);
    // Code 1 means the user said no, so the message tells how to allow it. Any other code but 0
    // gets the general message with its number; a caller that must tell codes apart without an
    // exception uses portal_answer.
    if (answer.response == 1)
        throw KeyboardError(
            "keyboard control was not allowed: the desktop's request to let Morvane control the keyboard was "
            "cancelled or denied. Start Morvane again and allow remote control (keyboard) when the desktop asks.");
    if (answer.response != 0)
        throw KeyboardError("the desktop's portal failed to " + what + " (response " +
                            std::to_string(answer.response) + ").");
    return answer;
}

std::string unique_element(sd_bus* bus) {
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus, &unique) < 0 || unique == nullptr)
        throw KeyboardError("the session bus gave no name to our connection, so the desktop's portal cannot answer it");
    // The name belongs to the bus connection; path_element works on a copy.
    return path_element(unique);
}

std::string portal_register(sd_bus* bus, const std::string& app_id) {
    BusError err;
    // The final 0 is the element count of the empty a{sv} options.
    const int r = sd_bus_call_method(bus, kPortalName, kPortalPath, kPortalRegistry, "Register", &err.e, nullptr,
                                     "sa{sv}", app_id.c_str(), 0);
    // An empty result also covers the absent registry below, so callers cannot tell the two apart.
    // Other errors, such as a refused id or a timeout, come back as text and do not throw.
    if (r >= 0) return {};
    // No portal, or one from before the registry: there is nothing to tell.
    for (const char* absent : {SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_UNKNOWN_METHOD, SD_BUS_ERROR_UNKNOWN_INTERFACE,
                               SD_BUS_ERROR_UNKNOWN_OBJECT})
        if (sd_bus_error_has_name(&err.e, absent)) return {};
    return error_text(err.e, r);
}

bool portal_has(sd_bus* bus, const char* iface) {
    BusError err;
    std::uint32_t version = 0;
    // A missing service, a missing interface and a failed read all give false, and so does a
    // version of 0.
    return sd_bus_get_property_trivial(bus, kPortalName, kPortalPath, iface, "version", &err.e, 'u', &version) >= 0 &&
           version > 0;
}

}  // namespace morvane::wayland::portal
