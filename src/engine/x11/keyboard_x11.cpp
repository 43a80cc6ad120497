// The keyboard on Linux: key events through the XTest extension on one X
// connection of our own. The global key state comes from XInput 2 raw key
// events, which the server sends to a second connection whatever window has
// the focus; a thread of ours keeps them as a bitmap, so a check of the stop
// key reads memory instead of asking the server. Without XInput 2 each check
// asks the server (XQueryKeymap).

#include "engine/key_names.hpp"
#include "engine/keyboard_backend.hpp"
#include "engine/x11/keyboard_x11.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <poll.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <set>
#include <string>
#include <utility>

namespace morvane {
namespace {

constexpr const char* kSessionHint = "Run Morvane inside an X11 session (or XWayland on a Wayland desktop).";

// The keysym that stands for one Unicode character: Latin-1 keysyms equal
// their code point, all others use the Unicode keysym range.
KeySym character_keysym(char32_t cp) { return cp < 0x100 ? KeySym(cp) : KeySym(0x01000000u | cp); }

// The server's key state, one bit per keycode, as raw key events report it.
class KeyStateMirror {
public:
    // Opens the second connection and starts following it, or gives null
    // when the server lacks XInput 2 (the caller then asks the server).
    static std::shared_ptr<KeyStateMirror> open() {
        Display* d = XOpenDisplay(nullptr);
        if (d == nullptr) return nullptr;
        int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
        if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) ||
            XIQueryVersion(d, &major, &minor) != Success || major < 2) {
            XCloseDisplay(d);
            return nullptr;
        }
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
        auto mirror = std::shared_ptr<KeyStateMirror>(new KeyStateMirror(d, opcode));
        // Seed after selecting: a key event queued before the answer was
        // already counted in it, and replaying it gives the same state.
        char keymap[32];
        XQueryKeymap(d, keymap);
        for (int i = 0; i < 32; ++i) mirror->_bits[i].store(static_cast<unsigned char>(keymap[i]));
        // The thread owns a share and follows the connection for the rest
        // of the process; nothing else uses this connection.
        exit_gate();
        std::thread([mirror] { mirror->follow(); }).detach();
        return mirror;
    }

    // Our own key events count at once, before their raw events come back.
    void set(KeyCode kc, bool down) {
        const auto bit = static_cast<unsigned char>(1u << (kc % 8));
        if (down)
            _bits[kc / 8].fetch_or(bit, std::memory_order_relaxed);
        else
            _bits[kc / 8].fetch_and(static_cast<unsigned char>(~bit), std::memory_order_relaxed);
    }

    bool down(KeyCode kc) const {
        return kc != 0 && (_bits[kc / 8].load(std::memory_order_relaxed) & (1u << (kc % 8))) != 0;
    }

private:
    KeyStateMirror(Display* d, int opcode) : _d(d), _opcode(opcode) {}

    // Xlib frees its global lock in a library destructor at exit, which a
    // thread still inside Xlib would race. So the followers make every Xlib
    // call under this lock, and at exit (before library destructors run) it
    // is taken once and the followers are told to stop; in between they
    // wait in poll(), outside Xlib. Never destroyed.
    struct ExitGate {
        std::mutex m;
        bool closing = false;
    };
    static ExitGate& exit_gate() {
        static ExitGate* const gate = [] {
            auto* g = new ExitGate;
            std::atexit([] {
                std::lock_guard lock(exit_gate().m);
                exit_gate().closing = true;
            });
            return g;
        }();
        return *gate;
    }

    void follow() {
        ExitGate& gate = exit_gate();
        pollfd fd{ConnectionNumber(_d), POLLIN, 0};
        for (;;) {
            {
                std::lock_guard lock(gate.m);
                if (gate.closing) return;
                while (XPending(_d) > 0) handle_next_event();
            }
            fd.revents = 0;
            if (::poll(&fd, 1, -1) < 0 && errno != EINTR) return;
        }
    }

    void handle_next_event() {
        XEvent ev;
        XNextEvent(_d, &ev);
        XGenericEventCookie* cookie = &ev.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != _opcode || !XGetEventData(_d, cookie)) return;
        if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            const int kc = raw->detail;
            if (kc > 0 && kc < 256) set(static_cast<KeyCode>(kc), cookie->evtype == XI_RawKeyPress);
        }
        XFreeEventData(_d, cookie);
    }

    Display* const _d;  // never closed: the thread reads it until the process ends
    const int _opcode;
    std::array<std::atomic<unsigned char>, 32> _bits{};
};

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
        // The follower starts with the first check, so that a process that
        // never runs opens no second connection, and the start of the
        // program does not wait for it.
        if (!_mirror_tried) {
            _mirror_tried = true;
            _mirror = KeyStateMirror::open();
        }
        if (_mirror) return _mirror->down(codes.send) || _mirror->down(codes.also);
        char keymap[32];
        XQueryKeymap(_d, keymap);
        const auto down = [&](KeyCode kc) { return kc != 0 && (keymap[kc / 8] & (1 << (kc % 8))) != 0; };
        return down(codes.send) || down(codes.also);
    }

    std::string way_in() const override { return "x11"; }

    void release_all() noexcept override {
        std::lock_guard lock(_m);
        for (const KeyCode kc : _pressed) {
            XTestFakeKeyEvent(_d, kc, False, CurrentTime);
            if (_mirror) _mirror->set(kc, false);
        }
        _pressed.clear();
        XFlush(_d);
    }

private:
    struct Codes {
        KeyCode send = 0;  // the keycode pressed and released
        KeyCode also = 0;  // another keycode that counts as the same key when down
    };

    // Returns once the server has taken the event, so that anyone who asks
    // the server next sees it (our own key state no longer asks it).
    void send(KeyCode kc, bool down) {
        XTestFakeKeyEvent(_d, kc, down ? True : False, CurrentTime);
        XSync(_d, False);
        if (_mirror) _mirror->set(kc, down);
    }

    // Name to keycodes in the current layout. Caller holds _m.
    Codes resolve(const std::string& key) {
        refresh_mapping();
        // The stop key is looked up 20 times a second; the last answer
        // holds until the keyboard mapping changes.
        if (_last_valid && key == _last_name) return _last;
        const Codes codes = lookup(key);
        _last_name = key;
        _last = codes;
        _last_valid = true;
        return codes;
    }

    Codes lookup(const std::string& key) {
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
    // would go unnoticed; handle the notices before each lookup. They are read
    // from the connection (without waiting) as well as taken from the queue:
    // with only the queue, the notice of a change since the last round trip
    // waits in the socket, and the next key goes out on the old layout.
    void refresh_mapping() {
        while (XEventsQueued(_d, QueuedAfterReading) > 0) {
            XEvent ev;
            XNextEvent(_d, &ev);
            if (ev.type == MappingNotify) {
                XRefreshKeyboardMapping(&ev.xmapping);
                _last_valid = false;
            }
        }
    }

    std::mutex _m;  // every Xlib call on _d is made under it
    Display* const _d;
    std::shared_ptr<KeyStateMirror> _mirror;  // null before the first check and without XInput 2
    bool _mirror_tried = false;
    std::set<KeyCode> _pressed;
    std::string _last_name;  // the name last resolved, and its codes
    Codes _last;
    bool _last_valid = false;
};

}  // namespace

std::shared_ptr<KeyboardBackend> open_x11_keyboard() {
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
