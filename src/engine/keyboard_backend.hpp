#pragma once
// The port to the system keyboard: key events sent system-wide and the global
// key state. One real implementation per platform (chosen by CMake), plus
// fakes in the tests.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace morvane {

// Raised by a backend that cannot do its work (unknown key name, lost
// display, events refused by the system). The message is shown to the user.
class KeyboardError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised by press_key when the key was not sent because nothing that can
// receive it would get it (no X11 window has the focus, the window in front
// runs at a higher integrity level). The message is the reason. A run counts
// the key as not delivered and goes on.
class KeyNotDelivered : public KeyboardError {
public:
    using KeyboardError::KeyboardError;
};

// Raised when the way in is gone for good (the compositor or the desktop's
// session ended): no key can arrive any more. The message is the reason; the
// backend reaches nothing from then on.
class WayInLost : public KeyboardError {
public:
    using KeyboardError::KeyboardError;
};

// Which windows a backend's keys can reach.
enum class Reach { all, x11_only, none };

// Stable ids for scripts ("all", "x11-only", "none").
const char* reach_id(Reach r);

// A key the engine follows between its key actions: the stop key while a
// run lasts, the start key while none does.
struct GlobalKey {
    enum class Role { stop, start };

    std::string name;
    // Kept from the window in front (grabbed, registered as a hotkey) while
    // followed, so that the game does not get it too.
    bool take = true;
    // What it does: a desktop that asks the user about it says so.
    Role role = Role::stop;

    bool operator==(const GlobalKey&) const = default;
};

// What a backend made of one key it was asked to follow.
struct FollowedKey {
    std::string name;
    bool events = false;  // its key-downs reach on_down
    bool taken = false;   // it is kept from the window in front
    // For the log, when the key is not followed or not taken as asked: why,
    // and what is done instead ("another program has taken it ..."); empty
    // otherwise.
    std::string note;
};

// Called on a thread of the backend's when a followed key goes down, and
// once with an empty name when the keys can no longer be followed because
// the backend lost what it follows them through (the X server went away).
using KeyDownFn = std::function<void(const std::string& key)>;

class KeyboardBackend {
public:
    virtual ~KeyboardBackend() = default;

    // Each call returns once its event is sent or its answer is known and
    // throws KeyboardError when it cannot. Safe to call from two threads.
    virtual void press_key(const std::string& key) = 0;
    virtual void release_key(const std::string& key) = 0;
    virtual bool is_key_down(const std::string& key) = 0;

    // Throws the KeyboardError that press_key would throw for `key` before
    // sending anything: a name nobody knows, or a character the layout lacks
    // where the backend cannot place it otherwise. Sends nothing. By default
    // only the name is checked (key_chord.cpp).
    virtual void check_key(const std::string& key);
    // Whether every key of a combination is down, its keys as chord_keys
    // (key_chord.hpp) gives them. By default each key is asked; a backend
    // that learns of the combination as a whole (a desktop's shortcut)
    // answers for it at once.
    virtual bool is_chord_down(const std::vector<std::string>& keys);

    // Sends a key-up for every key this backend pressed and has not released
    // yet. Used on the way out so that no key stays stuck down. Never throws.
    virtual void release_all() noexcept = 0;

    // One line for the log at start about how keys go out, when the user
    // should know it (which way in a Wayland desktop offered, or that keys
    // reach only X11 windows); empty otherwise.
    virtual std::string notice() const { return {}; }
    // Whether that notice warns (keys will not reach every window).
    virtual bool notice_warns() const { return false; }
    // Whether is_key_down sees keys whatever window has the focus. On a
    // Wayland desktop it sees them only while an X11 window has it.
    virtual bool key_state_global() const { return true; }

    // Follows `keys` from now on, in place of the keys of the last call (an
    // empty list follows none): on_down runs each time one of them goes down,
    // whatever window has the focus, and those asked to be taken are kept
    // from the window in front where the system lets us. on_down must return
    // at once and must not call this backend. A backend follows for one
    // engine at a time (the program has one). The answer has one entry per
    // key, in order. This one follows nothing: a run then sees its stop key
    // only through is_key_down, and there is no start key.
    virtual std::vector<FollowedKey> follow_keys(const std::vector<GlobalKey>& keys, const KeyDownFn& on_down);
    // Whether a lost way in reaches on_down (the empty name) as it happens,
    // so that a run whose stop key is followed may sleep until its next key
    // and still end at once. Where it does not, a run also looks at the key
    // state every 50 ms, which is where the loss shows.
    virtual bool tells_of_loss() const { return false; }

    // A short stable id of the way keys go out ("x11", "xwayland",
    // "wlr-virtual-keyboard", "kde-fake-input", "gnome-remote-desktop",
    // "win32"), for scripts.
    virtual std::string way_in() const = 0;
    // Which windows keys reach now: none once the way in is lost. Safe to
    // call from any thread.
    virtual Reach reaches() const { return Reach::all; }
};

// The keyboard facility as the process obtained it: either a backend, or the
// reason it is absent ("no X display ...", "XTest extension missing ...").
struct KeyboardFacility {
    KeyboardFacility(std::shared_ptr<KeyboardBackend> b = nullptr, std::string missing = {})
        : backend(std::move(b)),
          missing_reason(std::move(missing)),
          notice(backend ? backend->notice() : std::string()),
          notice_warns(backend && backend->notice_warns()),
          stop_key_global(backend ? backend->key_state_global() : true) {}

    std::shared_ptr<KeyboardBackend> backend;
    std::string missing_reason;
    // The backend's start notice (see KeyboardBackend::notice), or empty.
    std::string notice;
    bool notice_warns = false;
    // False when the stop key is seen only while some windows have the focus.
    bool stop_key_global = true;

    bool present() const { return backend != nullptr; }
    // The backend's way in ("none" without one) and what it reaches now.
    std::string way_in() const { return backend ? backend->way_in() : std::string("none"); }
    Reach reaches() const { return backend ? backend->reaches() : Reach::none; }
};

// The process's one keyboard facility, obtained on the first call (the
// program calls it at start) and never retried. Never destroyed, so a worker
// still running while the process ends cannot see it vanish.
const KeyboardFacility& system_keyboard();

// Implemented once per platform (wayland/wayland_keyboard.cpp on Linux, which
// picks a Wayland way in or x11/keyboard_x11.cpp; win32/keyboard_win32.cpp):
// opens the platform's keyboard or throws KeyboardError saying what is
// missing and how to get it.
std::shared_ptr<KeyboardBackend> open_platform_keyboard();

}  // namespace morvane
