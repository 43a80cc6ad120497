#pragma once
// The port to the system keyboard: key events sent system-wide and the global
// key state. One real implementation per platform (chosen by CMake), plus
// fakes in the tests.

#include <memory>
#include <stdexcept>
#include <string>

namespace morvane {

// Raised by a backend that cannot do its work (unknown key name, lost
// display, events refused by the system). The message is shown to the user.
class KeyboardError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class KeyboardBackend {
public:
    virtual ~KeyboardBackend() = default;

    // Each call returns once its event is sent or its answer is known and
    // throws KeyboardError when it cannot. Safe to call from two threads.
    virtual void press_key(const std::string& key) = 0;
    virtual void release_key(const std::string& key) = 0;
    virtual bool is_key_down(const std::string& key) = 0;

    // Sends a key-up for every key this backend pressed and has not released
    // yet. Used on the way out so that no key stays stuck down. Never throws.
    virtual void release_all() noexcept = 0;
};

// The keyboard facility as the process obtained it: either a backend, or the
// reason it is absent ("no X display ...", "XTest extension missing ...").
struct KeyboardFacility {
    std::shared_ptr<KeyboardBackend> backend;
    std::string missing_reason;

    bool present() const { return backend != nullptr; }
};

// The process's one keyboard facility, obtained on the first call (the
// program calls it at start) and never retried. Never destroyed, so a worker
// still running while the process ends cannot see it vanish.
const KeyboardFacility& system_keyboard();

// Implemented once per platform (keyboard_x11.cpp, keyboard_win32.cpp):
// opens the platform's keyboard or throws KeyboardError saying what is
// missing and how to get it.
std::shared_ptr<KeyboardBackend> open_platform_keyboard();

}  // namespace morvane
