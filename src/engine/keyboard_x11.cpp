// The keyboard on Linux: key events through the XTest extension, the global
// key state through XQueryKeymap, on one X connection of our own.

#include "key_names.hpp"
#include "keyboard_backend.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace morvane {
namespace {

constexpr const char* kSessionHint = "Run Morvane inside an X11 session (or XWayland on a Wayland desktop).";

// The keysym that stands for one Unicode character: Latin-1 keysyms equal
// their code point, all others use the Unicode keysym range.
KeySym character_keysym(char32_t cp) { return cp < 0x100 ? KeySym(cp) : KeySym(0x01000000u | cp); }

class X11Keyboard final : public KeyboardBackend {
public:
    explicit X11Keyboard(Display* d) : _d(d) {}
    // The connection is never closed: the backend lives for the whole process.

    void press_key(const std::string& key) override {
        std::lock_guard lock(_m);
        const KeyCode kc = resolve(key).send;
        send(kc, true);
        _pressed.insert(kc);
    }

    void release_key(const std::string& key) override {
        std::lock_guard lock(_m);
        const KeyCode kc = resolve(key).send;
        send(kc, false);
        _pressed.erase(kc);
    }

    bool is_key_down(const std::string& key) override {
        std::lock_guard lock(_m);
        const Codes codes = resolve(key);
        char keymap[32];
        XQueryKeymap(_d, keymap);
        const auto down = [&](KeyCode kc) { return kc != 0 && (keymap[kc / 8] & (1 << (kc % 8))) != 0; };
        return down(codes.send) || down(codes.also);
    }

    void release_all() noexcept override {
        std::lock_guard lock(_m);
        for (const KeyCode kc : _pressed) XTestFakeKeyEvent(_d, kc, False, CurrentTime);
        _pressed.clear();
        XFlush(_d);
    }

private:
    struct Codes {
        KeyCode send = 0;  // the keycode pressed and released
        KeyCode also = 0;  // another keycode that counts as the same key when down
    };

    void send(KeyCode kc, bool down) {
        XTestFakeKeyEvent(_d, kc, down ? True : False, CurrentTime);
        XFlush(_d);
    }

    // Name to keycodes in the current layout. Caller holds _m.
    Codes resolve(const std::string& key) {
        refresh_mapping();
        if (const KeyInfo* info = find_key(key)) {
            KeyCode first = XKeysymToKeycode(_d, info->x11_keysym);
            KeyCode second = info->x11_keysym_alt ? XKeysymToKeycode(_d, info->x11_keysym_alt) : 0;
            if (first == 0) std::swap(first, second);
            if (first == 0) throw unmapped_key_error(key);
            return {first, second};
        }
        if (const auto cp = single_character(key)) {
            KeyCode kc = XKeysymToKeycode(_d, character_keysym(*cp));
            if (kc == 0) throw unmapped_key_error(key);
            return {kc, 0};
        }
        throw unknown_key_error(key);
    }

    // Nobody reads events on this connection, so keymap changes (a new layout)
    // would go unnoticed; handle the queued notices before each lookup.
    void refresh_mapping() {
        while (XEventsQueued(_d, QueuedAlready) > 0) {
            XEvent ev;
            XNextEvent(_d, &ev);
            if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
        }
    }

    std::mutex _m;  // every Xlib call on _d is made under it
    Display* const _d;
    std::set<KeyCode> _pressed;
};

}  // namespace

std::shared_ptr<KeyboardBackend> open_platform_keyboard() {
    // Other parts of the program may use Xlib from other threads.
    XInitThreads();
    const char* env = std::getenv("DISPLAY");
    if (env == nullptr || *env == '\0')
        throw KeyboardError(std::string("no X display: the DISPLAY environment variable is not set. ") + kSessionHint);
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr)
        throw KeyboardError(std::string("cannot open the X display '") + env +
                            "': the X server is not running or refuses the connection. " + kSessionHint);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
        XCloseDisplay(d);
        throw KeyboardError(std::string("the X server on '") + env +
                            "' lacks the XTest extension, which Morvane needs to send keys. "
                            "Enable XTest in the X server (Xorg and Xvfb have it unless started with "
                            "'-extension XTEST'), or run Morvane in a session whose server has it.");
    }
    return std::make_shared<X11Keyboard>(d);
}

}  // namespace morvane
