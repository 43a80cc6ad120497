#pragma once
// A stand-in for the desktop's portal on a test bus: the RemoteDesktop
// calls that the keyboard makes, with Request objects answering through
// their Response signal, a restore token handed out at each Start and
// checked at the next, and every key event recorded; GlobalShortcuts and the
// host registry as GNOME 48 and KDE answer them; and a desktop that ends its
// sessions or leaves the bus.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sd_bus;

namespace morvane::testing {

struct PortalKey {
    std::uint32_t keysym;  // or the keycode, with by_keycode
    bool down;
    bool by_keycode = false;
    bool operator==(const PortalKey&) const = default;
};

struct PortalRecord {
    int sessions = 0;  // CreateSession calls
    std::vector<std::uint32_t> device_types;       // SelectDevices "types", one per call
    std::vector<std::uint32_t> persist_modes;      // SelectDevices "persist_mode"
    std::vector<std::string> restore_tokens;       // SelectDevices "restore_token", "" when absent
    int dialogs = 0;         // Starts the user was asked about (no valid token)
    int closes = 0;          // Session.Close calls
    std::vector<PortalKey> keys;
    std::vector<std::string> wrong_session;  // key events naming a session we never gave
    // GlobalShortcuts
    int shortcut_sessions = 0;
    std::vector<std::string> shortcut_ids;  // BindShortcuts, one per shortcut
    std::vector<std::string> triggers;      // their preferred_trigger
    std::vector<std::string> descriptions;  // their description
    int shortcut_closes = 0;
    int mutter_refusals = 0;
    // Registry.Register: the ids asked for, and the calls each sender made
    // before registering (the portal takes a registration first only).
    std::vector<std::string> registered;
    std::vector<int> calls_before_register;
};

class FakePortal {
public:
    struct Behaviour {
        std::uint32_t start_response = 0;  // 0 allowed, 1 cancelled, 2 failed
        std::uint32_t devices = 1;         // granted at Start
        bool answer_start = true;          // false: Start's Request never answers
        std::uint32_t available = 7;       // AvailableDeviceTypes
        bool shortcuts = false;            // offer GlobalShortcuts too
        bool refusing_mutter = false;      // a Mutter RemoteDesktop that refuses every session
        // BindShortcuts' answer: its code, and whether its results list the
        // shortcuts (with a trigger_description, or without one).
        std::uint32_t bind_response = 0;
        bool bind_lists = true;
        bool bind_lists_trigger = true;
        bool registry = true;              // offer org.freedesktop.host.portal.Registry
        const char* register_error = nullptr;  // Register fails with this message
    };

    // Connects to the bus at `address` and takes the portal's name.
    FakePortal(const std::string& address, Behaviour behaviour);
    FakePortal(const std::string& address) : FakePortal(address, Behaviour{}) {}
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    bool ok() const { return _ok; }
    const std::string& error() const { return _error; }
    PortalRecord record() const;
    // The desktop saw the first shortcut of the last binding go down (true)
    // or up; or the one with this id.
    void shortcut(bool activated);
    void shortcut(const std::string& id, bool activated);
    // The desktop ends every RemoteDesktop session (their Closed signal).
    void close_sessions();
    // The portal leaves the bus (gives up its name).
    void vanish();

    // Implementation, called from the bus thread.
    struct Impl;

private:
    void loop();

    Behaviour _behaviour;
    sd_bus* _bus = nullptr;
    bool _ok = false;
    std::string _error;
    std::atomic<bool> _quit{false};
    mutable std::mutex _m;
    PortalRecord _record;
    std::vector<std::string> _sessions;
    std::vector<std::string> _shortcut_sessions;
    std::string _bound_session;
    std::string _bound_id;
    std::vector<std::function<void()>> _to_do;  // run on the bus thread
    std::vector<std::string> _registered_senders;
    std::vector<std::pair<std::string, int>> _calls;  // per sender, before it registered
    std::string _issued_token;  // the last token handed out
    std::string _pending_restore;  // the token the current session came with
    int _counter = 0;
    std::thread _thread;
};

}  // namespace morvane::testing
