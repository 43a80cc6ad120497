/*
 * Plays the desktop portal on a D-Bus bus, so that client code can be tested without a real
 * desktop or a user at a dialog. The constructor connects, registers the interfaces the behaviour
 * asks for, takes the portal's name and starts a thread. That thread runs loop(), which dispatches
 * incoming calls to the static handlers in Impl; they note what the client sent and answer as the
 * behaviour says. Tests read a copy of those notes through record(). What a test wants sent is
 * queued and carried out by the same thread, so the running bus connection stays with one thread,
 * while a mutex guards the shared notes, sessions and queue.
 */
#include "fake_portal.hpp"

#include <systemd/sd-bus.h>

#include <cstring>
#include <map>

namespace morvane::testing {

namespace {

// Object path of the portal's interfaces. Request and session paths are built below it, and
// count_call matches calls by this prefix.
constexpr const char* kPath = "/org/freedesktop/portal/desktop";

// The string and unsigned entries of an a{sv} dictionary. Handlers look strings up with
// operator[], so an option the client left out reads as an empty string.
struct Options {
    std::map<std::string, std::string> strings;
    std::map<std::string, std::uint32_t> numbers;
};

// Reads a whole a{sv} at the message's current position and leaves the position just behind it, so
// a caller can go on with the arguments that follow. Returns a negative errno on failure.
int read_options(sd_bus_message* m, Options& o) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    // Entering gives a positive number for an entry, 0 at the end of the array and a negative one
    // on failure, so r tells the last two apart after the loop.
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        const char* contents = nullptr;
        char type = 0;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        // Looks at the variant without consuming it; contents becomes the signature of the value
        // inside, which picks the branch below.
        if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
        if (contents && std::strcmp(contents, "s") == 0) {
            const char* v = nullptr;
            if ((r = sd_bus_message_read(m, "v", "s", &v)) < 0) return r;
            // The text read belongs to the message, so it is copied. A key that comes twice keeps
            // its last value.
            o.strings[key] = v;
        } else if (contents && std::strcmp(contents, "u") == 0) {
            std::uint32_t v = 0;
            if ((r = sd_bus_message_read(m, "v", "u", &v)) < 0) return r;
            o.numbers[key] = v;
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            return r;
        }
        // An entry can be left only once it is read to its end, which is why values of other types
        // are skipped above rather than ignored.
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// Turns the caller's unique name into a path element by the portal's convention: ":1.42" becomes
// "1_42". A client can thus work out its request path and listen there before it calls. Without a
// sender the result is empty.
std::string sender_element(sd_bus_message* m) {
    std::string s = sd_bus_message_get_sender(m) ? sd_bus_message_get_sender(m) : "";
    if (!s.empty() && s[0] == ':') s.erase(0, 1);
    for (char& c : s)
        if (c == '.') c = '_';
    return s;
}

// Replies with the Request's path, then answers on it.
int reply_and_respond(sd_bus_message* call, const std::string& token, std::uint32_t code,
                      const std::map<std::string, std::string>& strings,
                      const std::map<std::string, std::uint32_t>& numbers, bool respond = true) {
    // For sender ":1.42" and token "t1" the path ends in "/request/1_42/t1".
    const std::string request = std::string(kPath) + "/request/" + sender_element(call) + "/" + token;
    int r = sd_bus_reply_method_return(call, "o", request.c_str());
    // With respond false the client gets its request path but no Response signal, as when a dialog
    // stays open unanswered.
    if (r < 0 || !respond) return r;
    sd_bus_message* sig = nullptr;
    r = sd_bus_message_new_signal(sd_bus_message_get_bus(call), &sig, request.c_str(), "org.freedesktop.portal.Request",
                                  "Response");
    if (r < 0) return r;
    // From here each step runs only if those before it succeeded, so a failure falls through to
    // the unref and its code is returned.
    r = sd_bus_message_append(sig, "u", code);
    if (r >= 0) r = sd_bus_message_open_container(sig, 'a', "{sv}");
    for (const auto& [k, v] : strings)
        if (r >= 0) r = sd_bus_message_append(sig, "{sv}", k.c_str(), "s", v.c_str());
    for (const auto& [k, v] : numbers)
        if (r >= 0) r = sd_bus_message_append(sig, "{sv}", k.c_str(), "u", v);
    if (r >= 0) r = sd_bus_message_close_container(sig);
    if (r >= 0) r = sd_bus_send(nullptr, sig, nullptr);
    // Drops this function's own reference; a message still queued for sending is kept alive by the
    // bus.
    sd_bus_message_unref(sig);
    return r;
}

}  // namespace

// The sd-bus callbacks. They are static because sd-bus calls plain functions, and as a nested type
// Impl still has access to FakePortal's members.
struct FakePortal::Impl {
    // Valid because the constructor passes its this pointer as userdata with each vtable and with
    // the filter.
    static FakePortal& self(void* userdata) { return *static_cast<FakePortal*>(userdata); }

    // CreateSession of either interface: the session's path, counted in
    // `count` and kept in `sessions`.
    static int open_session(sd_bus_message* m, FakePortal& p, sd_bus_error* err, int PortalRecord::*count,
                            std::vector<std::string> FakePortal::*sessions) {
        // Two tokens matter here: session_handle_token names the new session, handle_token the
        // request on which its path is reported.
        Options o;
        if (read_options(m, o) < 0) return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "bad options");
        const std::string session = std::string(kPath) + "/session/" + sender_element(m) + "/" +
                                    o.strings["session_handle_token"];
        {
            // The lock covers just the bookkeeping and is released before the answer goes out on
            // the bus.
            std::lock_guard lock(p._m);
            ++(p._record.*count);
            (p.*sessions).push_back(session);
        }
        return reply_and_respond(m, o.strings["handle_token"], 0, {{"session_handle", session}}, {});
    }

    static int create_session(sd_bus_message* m, void* userdata, sd_bus_error* err) {
        return open_session(m, self(userdata), err, &PortalRecord::sessions, &FakePortal::_sessions);
    }

    // Notes the device choice with one entry per call in each of three lists, so equal indexes
    // belong to the same call. The restore token is also kept for start(), which decides on the
    // dialog.
    static int select_devices(sd_bus_message* m, void* userdata, sd_bus_error* err) {
        FakePortal& p = self(userdata);
        const char* session = nullptr;
        Options o;
        if (sd_bus_message_read(m, "o", &session) < 0 || read_options(m, o) < 0)
            return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "bad arguments");
        {
            std::lock_guard lock(p._m);
            // A missing "types" is noted as 0xffffffff, so a test can tell it from a 0 that was
            // sent; a missing persist_mode is noted as 0.
            p._record.device_types.push_back(o.numbers.count("types") ? o.numbers["types"] : 0xffffffffu);
            p._record.persist_modes.push_back(o.numbers.count("persist_mode") ? o.numbers["persist_mode"] : 0);
            p._record.restore_tokens.push_back(o.strings["restore_token"]);
            p._pending_restore = o.strings["restore_token"];
        }
        return reply_and_respond(m, o.strings["handle_token"], 0, {}, {});
    }

    // Counts a dialog unless the client offered the token issued last, then issues a new one on
    // success. With _counter at 0, a first start without a token counts a dialog and yields
    // "token-1". Offering that counts none and yields "token-2"; offering "token-1" once more
    // counts a dialog again.
    static int start(sd_bus_message* m, void* userdata, sd_bus_error* err) {
        FakePortal& p = self(userdata);
        const char* session = nullptr;
        const char* parent = nullptr;
        Options o;
        if (sd_bus_message_read(m, "os", &session, &parent) < 0 || read_options(m, o) < 0)
            return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "bad arguments");
        // Stays empty when the start is to be refused, and the answer then has no restore_token.
        // The token issued earlier remains good in that case.
        std::string token;
        {
            std::lock_guard lock(p._m);
            // A token is good for one restore: the one handed out last.
            if (p._pending_restore.empty() || p._pending_restore != p._issued_token) ++p._record.dialogs;
            if (p._behaviour.start_response == 0) {
                p._issued_token = "token-" + std::to_string(++p._counter);
                token = p._issued_token;
            }
        }
        std::map<std::string, std::string> strings;
        if (!token.empty()) strings["restore_token"] = token;
        // The devices are reported whatever the response code is; answer_start decides whether the
        // response is sent at all.
        return reply_and_respond(m, o.strings["handle_token"], p._behaviour.start_response, strings,
                                 {{"devices", p._behaviour.devices}}, p._behaviour.answer_start);
    }

    // Shared by both key methods; keycode records which of them the client used, since the same
    // number means different keys as a keysym and as a keycode.
    static int notify(sd_bus_message* m, void* userdata, sd_bus_error* err, bool keycode) {
        FakePortal& p = self(userdata);
        const char* session = nullptr;
        Options o;
        std::int32_t code = 0;
        std::uint32_t state = 0;
        // The options sit between the session and the key, so they have to be read in full before
        // the code and state can be.
        if (sd_bus_message_read(m, "o", &session) < 0 || read_options(m, o) < 0 ||
            sd_bus_message_read(m, "iu", &code, &state) < 0)
            return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "bad arguments");
        {
            std::lock_guard lock(p._m);
            // A key sent to an unknown session is noted in wrong_session, yet it is still recorded
            // and the call succeeds; a test has to look at both lists.
            bool known = false;
            for (const auto& s : p._sessions) known = known || s == session;
            if (!known) p._record.wrong_session.push_back(session);
            p._record.keys.push_back({static_cast<std::uint32_t>(code), state != 0, keycode});
        }
        return sd_bus_reply_method_return(m, "");
    }
    // sd-bus callbacks have no room for an extra argument, so these two wrappers supply the flag.
    static int notify_keysym(sd_bus_message* m, void* u, sd_bus_error* e) { return notify(m, u, e, false); }
    static int notify_keycode(sd_bus_message* m, void* u, sd_bus_error* e) { return notify(m, u, e, true); }

    static int close(sd_bus_message* m, void* userdata, sd_bus_error*) {
        FakePortal& p = self(userdata);
        {
            std::lock_guard lock(p._m);
            // One handler serves all session paths, so the path of the call is what tells which
            // session is being closed.
            const std::string path = sd_bus_message_get_path(m);
            bool shortcut = false;
            // A path that is not among the shortcut sessions counts as a close of a remote desktop
            // session.
            for (const auto& s : p._shortcut_sessions) shortcut = shortcut || s == path;
            ++(shortcut ? p._record.shortcut_closes : p._record.closes);
        }
        return sd_bus_reply_method_return(m, "");
    }

    // Same steps as create_session, but with a counter and list of its own, so that close() can
    // tell the two kinds apart and close_sessions() leaves these out.
    static int shortcut_session(sd_bus_message* m, void* userdata, sd_bus_error* err) {
        return open_session(m, self(userdata), err, &PortalRecord::shortcut_sessions, &FakePortal::_shortcut_sessions);
    }

    // Reads the wanted shortcuts, remembers the session and the first id for later signals, and
    // answers with the list. It builds its Response itself because reply_and_respond can carry
    // only strings and numbers, not an array of structures.
    static int bind_shortcuts(sd_bus_message* m, void* userdata, sd_bus_error* err) {
        FakePortal& p = self(userdata);
        const char* session = nullptr;
        const char* parent = nullptr;
        struct Wanted {
            std::string id, trigger, description;
        };
        // Filled while reading and used twice: for the record and for the list in the answer. The
        // texts are copies, independent of the message.
        std::vector<Wanted> shortcuts;
        Options o;
        int r = sd_bus_message_read(m, "o", &session);
        if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "(sa{sv})");
        // Ends with r at 0 after the last structure, or negative after a failure inside it; the
        // steps behind the loop run only in the first case.
        while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "sa{sv}")) > 0) {
            const char* id = nullptr;
            Options props;
            if ((r = sd_bus_message_read(m, "s", &id)) < 0 || (r = read_options(m, props)) < 0) break;
            shortcuts.push_back({id, props.strings["preferred_trigger"], props.strings["description"]});
            r = sd_bus_message_exit_container(m);
        }
        if (r >= 0) r = sd_bus_message_exit_container(m);
        if (r >= 0) r = sd_bus_message_read(m, "s", &parent);
        if (r < 0 || read_options(m, o) < 0) return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "bad arguments");
        {
            std::lock_guard lock(p._m);
            for (const auto& w : shortcuts) {
                p._record.shortcut_ids.push_back(w.id);
                p._record.triggers.push_back(w.trigger);
                p._record.descriptions.push_back(w.description);
            }
            // Kept for shortcut(), which signals on this session and falls back to this id when
            // given none. A later bind replaces both, and an empty list leaves the id empty.
            p._bound_session = session;
            p._bound_id = shortcuts.empty() ? std::string() : shortcuts.front().id;
        }
        // The answer as GNOME's portal gives it: the shortcuts with the
        // trigger the user allowed ("Press F12").
        const std::string request =
            std::string(kPath) + "/request/" + sender_element(m) + "/" + o.strings["handle_token"];
        r = sd_bus_reply_method_return(m, "o", request.c_str());
        if (r < 0) return r;
        sd_bus_message* sig = nullptr;
        r = sd_bus_message_new_signal(sd_bus_message_get_bus(m), &sig, request.c_str(),
                                      "org.freedesktop.portal.Request", "Response");
        if (r < 0) return r;
        r = sd_bus_message_append(sig, "u", p._behaviour.bind_response);
        if (r >= 0) r = sd_bus_message_open_container(sig, 'a', "{sv}");
        // With bind_lists off, the results dictionary goes out empty, with no "shortcuts" entry.
        if (r >= 0 && p._behaviour.bind_lists) {
            // The containers are opened by hand, as the number of shortcuts is known only at run
            // time: entry, variant, then array.
            r = sd_bus_message_open_container(sig, 'e', "sv");
            if (r >= 0) r = sd_bus_message_append(sig, "s", "shortcuts");
            if (r >= 0) r = sd_bus_message_open_container(sig, 'v', "a(sa{sv})");
            if (r >= 0) r = sd_bus_message_open_container(sig, 'a', "(sa{sv})");
            for (const auto& w : shortcuts) {
                // A wanted trigger "F12" is reported as "Press F12". The number after each id
                // below is the count of properties that follow: two with the trigger text, one
                // without.
                const std::string told = "Press " + w.trigger;
                if (r >= 0 && p._behaviour.bind_lists_trigger)
                    r = sd_bus_message_append(sig, "(sa{sv})", w.id.c_str(), 2, "description", "s", w.description.c_str(),
                                              "trigger_description", "s", told.c_str());
                else if (r >= 0)
                    r = sd_bus_message_append(sig, "(sa{sv})", w.id.c_str(), 1, "description", "s", w.description.c_str());
            }
            // Closes the array, the variant and the dictionary entry, innermost first; the outer
            // dictionary is closed separately because it is opened even without a list.
            for (int i = 0; i < 3 && r >= 0; ++i) r = sd_bus_message_close_container(sig);
        }
        if (r >= 0) r = sd_bus_message_close_container(sig);
        if (r >= 0) r = sd_bus_send(nullptr, sig, nullptr);
        sd_bus_message_unref(sig);
        return r;
    }

    // Notes the app id and how many portal calls its sender made earlier. An attempt the behaviour
    // refuses is recorded too, but does not mark the sender as registered.
    static int register_app(sd_bus_message* m, void* userdata, sd_bus_error* err) {
        FakePortal& p = self(userdata);
        const char* app_id = nullptr;
        Options o;
        if (sd_bus_message_read(m, "s", &app_id) < 0 || read_options(m, o) < 0)
            return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "bad arguments");
        const std::string sender = sd_bus_message_get_sender(m) ? sd_bus_message_get_sender(m) : "";
        {
            std::lock_guard lock(p._m);
            p._record.registered.push_back(app_id);
            // Stays 0 for a sender that count_call has not yet seen, meaning that registering was
            // its first call to the portal.
            int before = 0;
            for (const auto& [who, n] : p._calls)
                if (who == sender) before = n;
            p._record.calls_before_register.push_back(before);
            // Only a successful registration ends the counting for this sender; after a refusal
            // its later calls still add up.
            if (!p._behaviour.register_error) p._registered_senders.push_back(sender);
        }
        if (p._behaviour.register_error)
            return sd_bus_error_setf(err, "org.freedesktop.portal.Error.Failed", "Could not register app ID: %s",
                                     p._behaviour.register_error);
        return sd_bus_reply_method_return(m, "");
    }

    // Counts every call a sender makes to the portal before it registers.
    static int count_call(sd_bus_message* m, void* userdata, sd_bus_error*) {
        FakePortal& p = self(userdata);
        // Without an interface and member this matches any method call, reads of properties
        // included, and passes over signals and replies. Returning 0 throughout lets the message
        // go on to its real handler.
        if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
        const char* path = sd_bus_message_get_path(m);
        // A prefix match, so calls on session objects below the portal's path count as well.
        if (!path || std::strncmp(path, kPath, std::strlen(kPath)) != 0) return 0;
        // The filter sees a message before its handler does, so without this exception Register
        // would count itself and the number before it could not be 0.
        if (sd_bus_message_is_method_call(m, "org.freedesktop.host.portal.Registry", "Register")) return 0;
        const std::string sender = sd_bus_message_get_sender(m) ? sd_bus_message_get_sender(m) : "";
        std::lock_guard lock(p._m);
        for (const auto& s : p._registered_senders)
            if (s == sender) return 0;
        for (auto& [who, n] : p._calls)
            if (who == sender) {
                ++n;
                return 0;
            }
        p._calls.emplace_back(sender, 1);
        return 0;
    }

    // Mutter's CreateSession as a client without permission meets it: access is denied, and the
    // refusal is counted so a test can see that it was tried.
    static int refuse(sd_bus_message*, void* userdata, sd_bus_error* err) {
        FakePortal& p = self(userdata);
        {
            std::lock_guard lock(p._m);
            ++p._record.mutter_refusals;
        }
        return sd_bus_error_set(err, SD_BUS_ERROR_ACCESS_DENIED, "remote desktop is not for this client");
    }

    // Property getter: appends the value to a reply that sd-bus has already begun, in the type "u"
    // which the vtable declares.
    static int available(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                         sd_bus_error*) {
        return sd_bus_message_append(reply, "u", self(userdata)._behaviour.available);
    }
    static int version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
        return sd_bus_message_append(reply, "u", 2u);
    }
};

namespace {

// The signatures are a contract with the handlers, which read their arguments in just this order;
// change both together. sd-bus refers to the table as long as it is registered, hence the static
// storage.
const sd_bus_vtable kRemoteDesktop[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "a{sv}", "o", FakePortal::Impl::create_session, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SelectDevices", "oa{sv}", "o", FakePortal::Impl::select_devices, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Start", "osa{sv}", "o", FakePortal::Impl::start, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyKeyboardKeysym", "oa{sv}iu", "", FakePortal::Impl::notify_keysym, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyKeyboardKeycode", "oa{sv}iu", "", FakePortal::Impl::notify_keycode, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("AvailableDeviceTypes", "u", FakePortal::Impl::available, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("version", "u", FakePortal::Impl::version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// Besides its methods this declares the two signals that shortcut() emits; their arguments are
// session, shortcut id, timestamp and options.
const sd_bus_vtable kShortcuts[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "a{sv}", "o", FakePortal::Impl::shortcut_session, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("BindShortcuts", "oa(sa{sv})sa{sv}", "o", FakePortal::Impl::bind_shortcuts,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("version", "u", FakePortal::Impl::version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_SIGNAL("Activated", "osta{sv}", 0),
    SD_BUS_SIGNAL("Deactivated", "osta{sv}", 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kRegistry[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Register", "sa{sv}", "", FakePortal::Impl::register_app, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("version", "u", FakePortal::Impl::version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kMutter[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "", "o", FakePortal::Impl::refuse, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Registered for a whole path prefix, because session paths come into being only when clients
// create them.
const sd_bus_vtable kSession[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Close", "", "", FakePortal::Impl::close, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

// Sets up the bus step by step; the first failure skips the rest and ends in _error, with _ok not
// set and no thread started.
FakePortal::FakePortal(const std::string& address, Behaviour behaviour) : _behaviour(behaviour) {
    int r = sd_bus_new(&_bus);
    if (r >= 0) r = sd_bus_set_address(_bus, address.c_str());
    // Makes the start below say Hello to the bus daemon, which is needed to get a unique name and
    // to own well-known ones.
    if (r >= 0) r = sd_bus_set_bus_client(_bus, 1);
    if (r >= 0) r = sd_bus_start(_bus);
    if (r >= 0)
        r = sd_bus_add_object_vtable(_bus, nullptr, kPath, "org.freedesktop.portal.RemoteDesktop", kRemoteDesktop, this);
    if (r >= 0 && behaviour.shortcuts)
        r = sd_bus_add_object_vtable(_bus, nullptr, kPath, "org.freedesktop.portal.GlobalShortcuts", kShortcuts, this);
    if (r >= 0 && behaviour.registry)
        r = sd_bus_add_object_vtable(_bus, nullptr, kPath, "org.freedesktop.host.portal.Registry", kRegistry, this);
    // Sees messages ahead of the objects' handlers, so a sender's count is up to date when
    // register_app reads it.
    if (r >= 0) r = sd_bus_add_filter(_bus, nullptr, FakePortal::Impl::count_call, this);
    if (r >= 0)
        r = sd_bus_add_fallback_vtable(_bus, nullptr, "/org/freedesktop/portal/desktop/session",
                                       "org.freedesktop.portal.Session", kSession, nullptr, this);
    if (r >= 0 && behaviour.refusing_mutter) {
        r = sd_bus_add_object_vtable(_bus, nullptr, "/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop",
                                     kMutter, this);
        if (r >= 0) r = sd_bus_request_name(_bus, "org.gnome.Mutter.RemoteDesktop", 0);
    }
    // Taken after all interfaces are in place, so a client that sees the name appear does not find
    // a half-built portal.
    if (r >= 0) r = sd_bus_request_name(_bus, "org.freedesktop.portal.Desktop", 0);
    if (r < 0) {
        _error = std::string("fake portal: ") + std::strerror(-r);
        return;
    }
    _ok = true;
    // Last step: from here on the bus is used by this thread until the destructor has joined it.
    _thread = std::thread([this] { loop(); });
}

// The thread must be gone before the bus is freed, since loop() uses it until it sees _quit. After
// a failed construction there is no thread to join.
FakePortal::~FakePortal() {
    _quit = true;
    if (_thread.joinable()) _thread.join();
    sd_bus_flush_close_unref(_bus);
}

// Returns a copy made under the lock, so a test can examine it while the thread goes on recording.
PortalRecord FakePortal::record() const {
    std::lock_guard lock(_m);
    return _record;
}

void FakePortal::shortcut(bool activated) { shortcut(std::string(), activated); }

// Queues the signal rather than sending it. Session and id are looked up when the loop gets to it,
// so the latest bind handled by then applies. An empty name stands for the first shortcut bound.
void FakePortal::shortcut(const std::string& named, bool activated) {
    std::lock_guard lock(_m);
    _to_do.push_back([this, named, activated] {
        std::string session, id = named;
        {
            std::lock_guard lock(_m);
            session = _bound_session;
            if (id.empty()) id = _bound_id;
        }
        sd_bus_emit_signal(_bus, kPath, "org.freedesktop.portal.GlobalShortcuts", activated ? "Activated" : "Deactivated",
                           "osta{sv}", session.c_str(), id.c_str(), std::uint64_t(0), 0);
    });
}

// Announces the end of the remote desktop sessions from the portal's side. The list is copied
// first, so the signals go out without the lock held.
void FakePortal::close_sessions() {
    std::lock_guard lock(_m);
    _to_do.push_back([this] {
        std::vector<std::string> sessions;
        {
            std::lock_guard lock(_m);
            sessions = _sessions;
        }
        for (const auto& s : sessions)
            sd_bus_emit_signal(_bus, s.c_str(), "org.freedesktop.portal.Session", "Closed", "a{sv}", 0);
    });
}

// Gives up the portal's name as if the service had gone, while the connection and the loop carry
// on.
void FakePortal::vanish() {
    std::lock_guard lock(_m);
    _to_do.push_back([this] { sd_bus_release_name(_bus, "org.freedesktop.portal.Desktop"); });
}

void FakePortal::loop() {
    while (!_quit) {
        std::vector<std::function<void()>> to_do;
        {
            std::lock_guard lock(_m);
            // Takes the queue out so that its actions run unlocked: they lock the mutex themselves
            // and would block on it otherwise.
            to_do.swap(_to_do);
        }
        for (const auto& f : to_do) f();
        const int r = sd_bus_process(_bus, nullptr);
        if (r < 0) return;
        // Something was handled, so there may be more; waiting starts only when the bus has
        // nothing left to process.
        if (r > 0) continue;
        // At most 20,000 microseconds, or 20 ms. Queued actions and _quit do not wake this wait,
        // so the limit is what bounds how long they go unnoticed.
        sd_bus_wait(_bus, 20'000);
    }
}

}  // namespace morvane::testing
