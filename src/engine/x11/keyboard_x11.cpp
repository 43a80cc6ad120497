// The keyboard on Linux: key events through the XTest extension on one X
// connection of our own. The global key state comes from XInput 2 raw key
// events, which the server sends to a second connection whatever window has
// the focus; a thread of ours keeps them as a bitmap, so a check of the stop
// key reads memory instead of asking the server. Without XInput 2 each check
// asks the server (XQueryKeymap).
//
// The same thread follows the keys the engine asks for (the stop key during
// a run, the start key out of one): their key-downs reach the engine as
// they happen, and passive grabs on the root window keep them from the
// window in front.
//
// A key-down goes out only when a client window has the keyboard focus:
// XTest's keys go to the focus window, and where no client window has it
// (a native Wayland window in front of XWayland, the desktop itself) nobody
// gets them. A lost X connection ends the backend for good instead of the
// process.

#include "engine/key_chord.hpp"
#include "engine/key_names.hpp"
#include "engine/keyboard_backend.hpp"
#include "engine/x11/keyboard_x11.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <set>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace morvane {
namespace {

constexpr const char* kSessionHint = "Run Morvane inside an X11 session (or XWayland on a Wayland desktop).";

// The keysym that stands for one Unicode character: Latin-1 keysyms equal
// their code point, all others use the Unicode keysym range.
KeySym character_keysym(char32_t cp) { return cp < 0x100 ? KeySym(cp) : KeySym(0x01000000u | cp); }

// Set once, when the connection to the X server breaks; every connection of
// one backend shares it.
struct Loss {
    std::atomic<bool> lost{false};
    std::string reason;  // fixed before the backend is handed out
};

// Xlib reports a broken connection and a refused request through handlers of
// the whole process, and its own ones end the process. Ours answer for the
// connections registered here: a refused request (a window gone meanwhile)
// is left to the caller, which sees the call fail; a broken connection marks
// its backend lost. Other connections go to the handlers that were there
// before. Qt sets handlers of its own when its X11 connection opens, after
// ours, and its handler for a broken connection ends the process from
// whatever thread met it (ours too, in the middle of our calls): so ours
// take over again at each call of the backend, and hand Qt's connections to
// Qt's. Qt ends the program anyway when its own connection breaks.
class OurConnections {
public:
    static void add(Display* d, std::shared_ptr<Loss> loss) {
        take_over();
        {
            Registry& r = registry();
            std::lock_guard lock(r.m);
            r.connections.push_back({d, std::move(loss)});
        }
        // Called after the handler above; ours returns, so Xlib's calls on
        // the broken connection fail instead of ending the process.
        XSetIOErrorExitHandler(d, [](Display*, void*) {}, nullptr);
    }

    // Forgets a connection, once it is closed.
    static void remove(Display* d) {
        Registry& r = registry();
        std::lock_guard lock(r.m);
        std::erase_if(r.connections, [d](const auto& c) { return c.first == d; });
    }

    // Where this thread keeps the first error of its own connections while
    // it wants to know of one (a grab that another client holds already).
    static inline thread_local int* first_error = nullptr;

    // Puts our handlers back in place where someone replaced them, keeping
    // theirs for their connections. Cheap: two swaps under Xlib's lock.
    static void take_over() {
        const XErrorHandler error = XSetErrorHandler(&on_error);
        const XIOErrorHandler io_error = XSetIOErrorHandler(&on_io_error);
        Registry& r = registry();
        std::lock_guard lock(r.m);
        if (error != &on_error) r.previous_error = error;
        if (io_error != &on_io_error) r.previous_io_error = io_error;
    }

private:
    struct Registry {
        std::mutex m;
        XErrorHandler previous_error = nullptr;
        XIOErrorHandler previous_io_error = nullptr;
        std::vector<std::pair<Display*, std::shared_ptr<Loss>>> connections;
    };
    // Never destroyed: a thread may meet a broken connection while the
    // process ends.
    static Registry& registry() {
        static Registry* const r = new Registry;
        return *r;
    }

    // The loss of `d` when it is ours, else null and the handlers before ours.
    static std::shared_ptr<Loss> find(Registry& r, Display* d, XErrorHandler* error, XIOErrorHandler* io_error) {
        std::lock_guard lock(r.m);
        for (const auto& [display, loss] : r.connections)
            if (display == d) return loss;
        if (error) *error = r.previous_error;
        if (io_error) *io_error = r.previous_io_error;
        return nullptr;
    }

    static int on_error(Display* d, XErrorEvent* e) {
        Registry& r = registry();
        XErrorHandler previous = nullptr;
        if (find(r, d, &previous, nullptr)) {
            if (first_error && *first_error == Success) *first_error = e->error_code;
            return 0;
        }
        return previous ? previous(d, e) : 0;
    }

    static int on_io_error(Display* d) {
        Registry& r = registry();
        XIOErrorHandler previous = nullptr;
        if (const std::shared_ptr<Loss> loss = find(r, d, nullptr, &previous)) {
            loss->lost.store(true);
            return 0;
        }
        return previous ? previous(d) : 0;
    }
};

// A write to a server that is gone raises SIGPIPE, whose default ends the
// process (xcb writes without MSG_NOSIGNAL). It is blocked in this thread
// while an object of this lives, and one that our calls raised meanwhile is
// taken back before it is unblocked.
class NoSigpipe {
public:
    NoSigpipe() {
        sigemptyset(&_pipe);
        sigaddset(&_pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        _was_pending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &_pipe, &_old);
    }
    ~NoSigpipe() {
        sigset_t pending;
        sigpending(&pending);
        if (!_was_pending && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{0, 0};
            (void)sigtimedwait(&_pipe, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &_old, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

private:
    sigset_t _pipe, _old;
    bool _was_pending = false;
};

// Whether the peer closed the connection on `fd`, without reading from it:
// safe beside a thread that reads it.
bool hung_up(int fd) {
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// A keyboard that borrows keycodes and puts them back at exit (see
// X11Keyboard's borrowed keys).
class PutsBackAtExit {
public:
    virtual void put_back_at_exit() noexcept = 0;

protected:
    ~PutsBackAtExit() = default;
};

// Xlib frees its global lock in a library destructor at exit, which a
// thread still inside Xlib would race. So the threads of ours that live on
// by themselves (the key state followers, the keeper of borrowed keys) make
// every Xlib call under this gate's lock, and at exit (before library
// destructors run) it is taken once, the keyboards put back the keycodes
// they borrowed, and the threads are told to stop; in between they wait
// outside Xlib. Never destroyed.
// A handler of someone else's may end the process from inside a follower's
// call (Qt's does when the server goes): that thread already holds the
// lock and takes it no second time, and a process ending on another thread
// meanwhile waits for it a moment only, never for ever.
struct ExitGate {
    std::mutex m;
    std::atomic<bool> closing{false};
    std::vector<PutsBackAtExit*> keyboards;  // under m
    static inline thread_local bool holds_gate = false;

    static ExitGate& get() {
        static ExitGate* const gate = [] {
            auto* g = new ExitGate;
            std::atexit([] {
                ExitGate& gate = get();
                const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
                while (!holds_gate && std::chrono::steady_clock::now() < give_up) {
                    if (gate.m.try_lock()) {
                        for (PutsBackAtExit* k : gate.keyboards) k->put_back_at_exit();
                        gate.closing.store(true);
                        gate.m.unlock();
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                gate.closing.store(true);
            });
            return g;
        }();
        return *gate;
    }
};

// The server's key state, one bit per keycode, as raw key events report it,
// and the keys followed for the engine.
class KeyStateMirror {
public:
    // A key to follow, placed on its keycodes.
    // A combination is watched as its last key; its modifiers' keys must
    // be down as well, and its grab asks for their modifier bits.
    struct Watch {
        std::string name;
        KeyCode send = 0, also = 0;
        bool take = false;
        std::size_t index = 0;  // its entry in the answer
        std::vector<std::pair<KeyCode, KeyCode>> with;  // each modifier's send and also
    };

    // Opens a second connection to `display` and starts following it, or
    // gives null when the server lacks XInput 2 (the caller then asks the
    // server).
    static std::shared_ptr<KeyStateMirror> open(const char* display, const std::shared_ptr<Loss>& loss) {
        Display* d = XOpenDisplay(display);
        if (d == nullptr) return nullptr;
        // 2.1 and later send raw events also while another client has the
        // keyboard grabbed (2.0 holds them back: a key let go of during
        // someone's grab, ours on another connection included, would stay
        // down here).
        int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
        if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) ||
            XIQueryVersion(d, &major, &minor) != Success || major < 2) {
            XCloseDisplay(d);
            return nullptr;
        }
        OurConnections::add(d, loss);
        // A key held in one of our grabs repeats as key-downs alone, not as
        // an up and a down each time, which would read as new presses.
        Bool detectable = False;
        XkbSetDetectableAutoRepeat(d, True, &detectable);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
        auto mirror = std::shared_ptr<KeyStateMirror>(new KeyStateMirror(d, opcode, loss));
        // Seed after selecting: a key event queued before the answer was
        // already counted in it, and replaying it gives the same state.
        char keymap[32];
        XQueryKeymap(d, keymap);
        if (loss->lost.load()) return nullptr;
        for (int i = 0; i < 32; ++i) mirror->_bits[i].store(static_cast<unsigned char>(keymap[i]));
        mirror->_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // The thread owns a share and follows the connection for the rest
        // of the process; nothing else uses this connection.
        ExitGate::get();
        std::thread([mirror] { mirror->follow(); }).detach();
        return mirror;
    }

    // While one of our grabs holds the keyboard, the key events we send
    // would come to us instead of the window in front, which would keep a
    // key down whose key-up it never got. So the grab is given up first
    // (the key that set it off has done its work); the key-up of the stop
    // key then reaches the window in front, without its key-down. Returns
    // once the server has it.
    void give_up_grab() {
        if (_grab_key.load() == 0 || std::this_thread::get_id() == _thread_id.load()) return;
        std::unique_lock lock(_request_m);
        _ungrab_wanted = true;
        wake();
        _grab_ended.wait_for(lock, std::chrono::seconds(1), [&] { return _grab_key.load() == 0 || _ended; });
    }

    // Follows `keys` in place of those before, on the thread (which alone
    // uses the connection), and fills in their entries of `out`. Returns
    // once the server has answered the grabs.
    void follow_keys(std::vector<Watch> keys, KeyDownFn on_down, std::vector<FollowedKey>& out) {
        auto request = std::make_shared<Request>();
        request->keys = std::move(keys);
        request->on_down = std::move(on_down);
        if (std::this_thread::get_id() == _thread_id.load()) {
            apply(*request);  // from inside on_down: already under the gate
        } else {
            std::unique_lock lock(_request_m);
            _request = request;
            wake();
            // A server that does not answer, or the end of the process,
            // leaves the keys unfollowed rather than the caller waiting.
            _request_done.wait_for(lock, std::chrono::seconds(5), [&] { return request->done || _ended; });
            if (!request->done) {
                if (_request == request) _request.reset();
                for (const Watch& w : request->keys) out[w.index].note = "the X server did not answer in time";
                return;
            }
        }
        for (const Watch& w : request->keys) {
            FollowedKey& f = out[w.index];
            f.events = true;
            f.taken = request->taken[w.index];
            if (w.take && !f.taken) f.note = request->refused[w.index];
        }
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
    bool down_either(KeyCode a, KeyCode b) const { return down(a) || down(b); }

private:
    KeyStateMirror(Display* d, int opcode, std::shared_ptr<Loss> loss) : _d(d), _opcode(opcode), _loss(std::move(loss)) {}

    struct Request {
        std::vector<Watch> keys;
        KeyDownFn on_down;
        std::map<std::size_t, bool> taken;
        std::map<std::size_t, std::string> refused;
        bool done = false;
    };

    void follow() {
        _thread_id.store(std::this_thread::get_id());
        // Only this thread uses the connection: SIGPIPE stays blocked here.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        ExitGate& gate = ExitGate::get();
        pollfd fds[2] = {{ConnectionNumber(_d), POLLIN, 0}, {_wake, POLLIN, 0}};
        for (;;) {
            {
                std::lock_guard lock(gate.m);
                if (gate.closing.load()) return end();
                ExitGate::holds_gate = true;
                while (XPending(_d) > 0) handle_next_event();
                if (std::shared_ptr<Request> request = take_request()) {
                    apply(*request);
                    // The grabs' round trip may have queued events the
                    // socket no longer shows.
                    while (XPending(_d) > 0) handle_next_event();
                    finish(*request);
                }
                if (take_ungrab() && _grab_key.load() != 0) {
                    XUngrabKeyboard(_d, CurrentTime);
                    XSync(_d, False);
                    set_grab_key(0);
                    while (XPending(_d) > 0) handle_next_event();
                }
                ExitGate::holds_gate = false;
                // The server is gone: nothing more will come (XPending met
                // the broken connection and marked it).
                if (_loss->lost.load()) return lost();
            }
            fds[0].revents = fds[1].revents = 0;
            if (::poll(fds, _wake >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return lost();
            if (fds[1].revents & POLLIN) {
                std::uint64_t n = 0;
                [[maybe_unused]] const auto got = ::read(_wake, &n, sizeof n);
            }
        }
    }

    // Wakes the thread; it takes _request_m only after the wait has let go.
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(_wake, &one, sizeof one);
    }

    bool take_ungrab() {
        std::lock_guard lock(_request_m);
        return std::exchange(_ungrab_wanted, false);
    }
    std::shared_ptr<Request> take_request() {
        std::lock_guard lock(_request_m);
        return std::exchange(_request, nullptr);
    }
    void finish(Request& request) {
        std::lock_guard lock(_request_m);
        request.done = true;
        _request_done.notify_all();
    }
    // The followers learn that no key-down will come any more: a run that
    // sleeps until its next key wakes, and finds the keyboard lost.
    void lost() {
        if (_on_down) {
            try {
                _on_down(std::string());
            } catch (...) {
                // The engine's handler only sets flags.
            }
        }
        end();
    }
    void end() {
        std::lock_guard lock(_request_m);
        _ended = true;
        _request_done.notify_all();
        _grab_ended.notify_all();
    }
    void set_grab_key(KeyCode kc) {
        std::lock_guard lock(_request_m);
        _grab_key.store(kc);
        if (kc == 0) _grab_ended.notify_all();
    }

    // The modifier states a grab is made for: none, and every state of the
    // lock modifiers, which would otherwise make the key slip past it
    // whenever caps lock or num lock is on.
    std::vector<unsigned> lock_states() {
        unsigned num_lock = 0;
        const KeyCode num = XKeysymToKeycode(_d, XK_Num_Lock);
        if (XModifierKeymap* map = XGetModifierMapping(_d)) {
            for (int mod = 0; mod < 8; ++mod)
                for (int i = 0; i < map->max_keypermod; ++i)
                    if (num != 0 && map->modifiermap[mod * map->max_keypermod + i] == num) num_lock = 1u << mod;
            XFreeModifiermap(map);
        }
        if (num_lock == 0 || num_lock == LockMask) return {0, LockMask};
        return {0, LockMask, num_lock, LockMask | num_lock};
    }

    // The modifier bits of a combination's modifiers, from the server's
    // modifier mapping (Control for either ctrl key, Mod4 for win on most).
    unsigned modifier_mask(const std::vector<std::pair<KeyCode, KeyCode>>& with) {
        unsigned mask = 0;
        if (with.empty()) return mask;
        if (XModifierKeymap* map = XGetModifierMapping(_d)) {
            for (const auto& [send, also] : with)
                for (int mod = 0; mod < 8; ++mod)
                    for (int i = 0; i < map->max_keypermod; ++i) {
                        const KeyCode kc = map->modifiermap[mod * map->max_keypermod + i];
                        if (kc != 0 && (kc == send || kc == also)) mask |= 1u << mod;
                    }
            XFreeModifiermap(map);
        }
        return mask;
    }

    // On the thread: lets go of the grabs before, and grabs the keys to be
    // taken. A grab that another client holds fails with BadAccess; the
    // key's other grabs go too, so that it is either ours or theirs. A
    // combination is grabbed on its last key with its modifiers' bits, in
    // every lock state as a single key is.
    void apply(Request& request) {
        OurConnections::take_over();
        const Window root = DefaultRootWindow(_d);
        for (const auto& [kc, mods] : _grabs) XUngrabKey(_d, kc, mods, root);
        _grabs.clear();
        _watched.clear();
        _watches = request.keys;
        const std::vector<unsigned> states = request.keys.empty() ? std::vector<unsigned>{} : lock_states();
        for (std::size_t n = 0; n < request.keys.size(); ++n) {
            const Watch& w = request.keys[n];
            const auto watch = [&](KeyCode kc) {
                if (kc != 0) _watched[kc].push_back(n);
            };
            watch(w.send);
            watch(w.also);
            for (const auto& [send, also] : w.with) {
                watch(send);
                watch(also);
            }
            const unsigned chord_mods = modifier_mask(w.with);
            request.taken[w.index] = false;
            if (!w.take) continue;
            std::vector<std::pair<KeyCode, unsigned>> made;
            int error = Success;
            OurConnections::first_error = &error;
            for (const KeyCode kc : {w.send, w.also}) {
                if (kc == 0) continue;
                for (const unsigned mods : states) {
                    XGrabKey(_d, kc, mods | chord_mods, root, False, GrabModeAsync, GrabModeAsync);
                    made.emplace_back(kc, mods | chord_mods);
                }
            }
            XSync(_d, False);
            OurConnections::first_error = nullptr;
            if (error == Success) {
                request.taken[w.index] = true;
                _grabs.insert(_grabs.end(), made.begin(), made.end());
                continue;
            }
            for (const auto& [kc, mods] : made) XUngrabKey(_d, kc, mods, root);
            request.refused[w.index] = error == BadAccess ? "another program has already taken it"
                                                          : "the X server refused to let Morvane take it";
        }
        XSync(_d, False);
        _on_down = std::move(request.on_down);
    }

    void handle_next_event() {
        XEvent ev;
        XNextEvent(_d, &ev);
        // Core key events come from our own grabs: the server sends no raw
        // events to the client whose grab is active. A grab set off by its
        // key-down holds the whole keyboard until that key is let go of.
        if (ev.type == KeyPress || ev.type == KeyRelease) {
            const auto kc = static_cast<KeyCode>(ev.xkey.keycode);
            if (ev.type == KeyPress && _grab_key.load() == 0 && _watched.count(kc)) set_grab_key(kc);
            if (ev.type == KeyRelease && _grab_key.load() == kc) set_grab_key(0);
            key_event(kc, ev.type == KeyPress);
            return;
        }
        XGenericEventCookie* cookie = &ev.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != _opcode || !XGetEventData(_d, cookie)) return;
        if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            const int kc = raw->detail;
            if (kc > 0 && kc < 256) key_event(static_cast<KeyCode>(kc), cookie->evtype == XI_RawKeyPress);
        }
        XFreeEventData(_d, cookie);
    }

    // A key went down or up. Our own key events were counted when they were
    // sent, so only a key that was up going down is news; a repeat is not.
    void key_event(KeyCode kc, bool down) {
        const auto bit = static_cast<unsigned char>(1u << (kc % 8));
        if (!down) {
            _bits[kc / 8].fetch_and(static_cast<unsigned char>(~bit), std::memory_order_relaxed);
            return;
        }
        const bool was_down = (_bits[kc / 8].fetch_or(bit, std::memory_order_relaxed) & bit) != 0;
        if (was_down || !_on_down) return;
        const auto it = _watched.find(kc);
        if (it == _watched.end()) return;
        // A combination goes down with whichever of its keys comes last.
        for (const std::size_t n : it->second) {
            const Watch& w = _watches[n];
            bool all = down_either(w.send, w.also);
            for (const auto& [send, also] : w.with) all = all && down_either(send, also);
            if (!all) continue;
            try {
                _on_down(w.name);
            } catch (...) {
                // The engine's handler only sets flags; nothing to undo here.
            }
        }
    }

    Display* const _d;  // never closed: the thread reads it until the process ends
    const int _opcode;
    const std::shared_ptr<Loss> _loss;
    std::array<std::atomic<unsigned char>, 32> _bits{};
    int _wake = -1;  // wakes the thread for a request
    std::atomic<std::thread::id> _thread_id{};

    std::mutex _request_m;
    std::condition_variable _request_done;
    std::shared_ptr<Request> _request;  // under _request_m
    bool _ended = false;                // under _request_m
    // The key whose grab holds the keyboard now, or 0; changed under
    // _request_m, which _grab_ended waits with.
    std::atomic<KeyCode> _grab_key{0};
    std::condition_variable _grab_ended;
    bool _ungrab_wanted = false;  // under _request_m

    // The thread's own: the grabs it holds, the keys it follows by keycode.
    std::vector<std::pair<KeyCode, unsigned>> _grabs;
    std::vector<Watch> _watches;
    std::map<KeyCode, std::vector<std::size_t>> _watched;  // keycode -> the watches it is part of
    KeyDownFn _on_down;
};

// Keysyms the layout lacks (F13 to F24 on many keymaps, `é` on a US one) are
// pressed on a spare keycode, one the keyboard mapping leaves empty, that is
// borrowed for them. A client finds a key event's keysym in the mapping as
// it holds it when it reads the event, not as it was when the key was sent:
// a keycode emptied again right after its key-up can reach a busy client as
// no key at all. So a borrowed keycode stays bound while the keyboard is in
// use (while a run follows its stop key) and until kBorrowQuiet after the
// last call, serves the same keysym again, and when all are taken
// the least recently used one whose key is up is bound anew. The keeper
// thread puts them back once the keyboard is quiet (after a run, after
// TEST), as do release_all (the way out, a lost way in), the destructor and
// the end of the process. Only a keycode that still holds what we put there
// is emptied: one that someone else changed meanwhile is theirs. The stop
// key never borrows: it is read from the keys the user has.
constexpr auto kBorrowQuiet = std::chrono::seconds(3);
// Enough for F13 to F24 at once; the other spare keycodes stay free for
// other programs that borrow them too.
constexpr std::size_t kMostBorrowed = 12;
// Names whose keycodes are kept between calls.
constexpr std::size_t kMostResolved = 64;

class X11Keyboard final : public KeyboardBackend, private PutsBackAtExit {
public:
    X11Keyboard(Display* d, std::shared_ptr<Loss> loss, bool xwayland)
        : _d(d), _loss(std::move(loss)), _xwayland(xwayland), _wm_state(XInternAtom(d, "WM_STATE", False)),
          _display_name(DisplayString(d)) {
        // Known to the gate from the start: taking the gate later, under our
        // lock, would take the two locks in the order the gate does not.
        ExitGate& gate = ExitGate::get();
        std::lock_guard gate_lock(gate.m);
        gate.keyboards.push_back(this);
    }
    // The connection is never closed: the backend lives for the whole
    // process, except in the tests, which let go of keys and keycodes here.
    ~X11Keyboard() override {
        std::shared_ptr<KeyStateMirror> mirror;
        {
            std::lock_guard lock(_m);
            _closing = true;
            mirror = _mirror;
        }
        // The follower outlives us: its grabs go now.
        if (mirror) {
            std::vector<FollowedKey> none;
            mirror->follow_keys({}, {}, none);
        }
        _keeper_wake.notify_all();
        if (_keeper.joinable()) _keeper.join();
        ExitGate& gate = ExitGate::get();
        std::lock_guard gate_lock(gate.m);
        std::erase(gate.keyboards, static_cast<PutsBackAtExit*>(this));
        if (!gate.closing.load()) release_all();
    }
    X11Keyboard(const X11Keyboard&) = delete;
    X11Keyboard& operator=(const X11Keyboard&) = delete;

    void press_key(const std::string& key) override {
        give_up_grab();
        const Call call(*this);
        const Codes codes = resolve(key);
        const bool reaches_a_client = focus_on_a_client();
        throw_if_lost();
        if (!reaches_a_client)
            throw KeyNotDelivered(_xwayland ? "no X11 window has the keyboard focus (a native Wayland window may be in front)"
                                            : "no window has the keyboard focus");
        // Borrowed only now, so that a key nobody would get changes nothing.
        const KeyCode kc = codes.send ? codes.send : borrow(key, codes.missing);
        send(kc, true);
        _pressed.insert(kc);
    }

    void release_key(const std::string& key) override {
        give_up_grab();
        const Call call(*this);
        const Codes codes = resolve(key);
        KeyCode kc = codes.send;
        if (kc == 0) {
            Borrowed* b = borrowed_for(codes.missing);
            // Never pressed on a borrowed keycode either: nothing to let go.
            if (b == nullptr) return;
            b->last_used = Clock::now();
            kc = b->kc;
        }
        // Key-ups always go out: one whose key-down reached nobody does no harm.
        send(kc, false);
        _pressed.erase(kc);
    }

    bool is_key_down(const std::string& key) override {
        const Call call(*this);
        const Codes codes = resolve(key);
        if (codes.send == 0) throw unmapped_key_error(key);
        if (ensure_mirror()) return _mirror->down(codes.send) || _mirror->down(codes.also);
        char keymap[32];
        XQueryKeymap(_d, keymap);
        throw_if_lost();
        const auto down = [&](KeyCode kc) { return kc != 0 && (keymap[kc / 8] & (1 << (kc % 8))) != 0; };
        return down(codes.send) || down(codes.also);
    }

    std::vector<FollowedKey> follow_keys(const std::vector<GlobalKey>& keys, const KeyDownFn& on_down) override {
        std::vector<FollowedKey> out;
        std::vector<KeyStateMirror::Watch> watches;
        std::shared_ptr<KeyStateMirror> mirror;
        {
            const Call call(*this);
            mirror = ensure_mirror();
            // A run lasts while its stop key is followed: borrowed keycodes stay.
            const bool in_run = std::any_of(keys.begin(), keys.end(),
                                            [](const GlobalKey& k) { return k.role == GlobalKey::Role::stop; });
            if (in_run != _run_follows) {
                _run_follows = in_run;
                _keeper_wake.notify_all();
            }
            for (const GlobalKey& k : keys) {
                FollowedKey f{k.name, false, false, {}};
                try {
                    const std::vector<std::string> parts = chord_keys(k.name);
                    // As for the stop key: only the keys the user has.
                    const auto placed = [&](const std::string& part) {
                        const Codes codes = resolve(part);
                        if (codes.send == 0) throw unmapped_key_error(part);
                        return codes;
                    };
                    const Codes codes = placed(parts.back());
                    std::vector<std::pair<KeyCode, KeyCode>> with;
                    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
                        const Codes m = placed(parts[i]);
                        with.emplace_back(m.send, m.also);
                    }
                    if (mirror)
                        watches.push_back({k.name, codes.send, codes.also, k.take, out.size(), std::move(with)});
                    else
                        f.note = "the X server lacks XInput 2, through which Morvane follows keys";
                } catch (const WayInLost&) {
                    throw;
                } catch (const KeyboardError& e) {
                    f.note = e.what();
                }
                out.push_back(std::move(f));
            }
        }
        // Outside our lock: the thread takes the exit gate, which is taken
        // before our lock everywhere.
        if (mirror) mirror->follow_keys(std::move(watches), on_down, out);
        return out;
    }

    std::string way_in() const override { return "x11"; }
    Reach reaches() const override { return lost() ? Reach::none : Reach::all; }
    // The thread that follows the keys sees the server go (KeyStateMirror::lost).
    bool tells_of_loss() const override { return true; }

    void release_all() noexcept override {
        std::lock_guard lock(_m);
        const InCall in_call(this);
        const NoSigpipe no_sigpipe;
        try {
            OurConnections::take_over();
        } catch (...) {
            // The registry's lock failed: the handlers stay as they are.
        }
        // Where the server is gone, so are the keys it held.
        if (!lost()) {
            for (const KeyCode kc : _pressed) {
                XTestFakeKeyEvent(_d, kc, False, CurrentTime);
                if (_mirror) _mirror->set(kc, false);
            }
            XFlush(_d);
        }
        _pressed.clear();
        put_back_borrowed();
    }

private:
    using Clock = std::chrono::steady_clock;

    struct Codes {
        KeyCode send = 0;  // the keycode pressed and released; 0 when the layout lacks the key
        KeyCode also = 0;  // another keycode that counts as the same key when down
        KeySym missing = NoSymbol;  // with send 0: the keysym to borrow a keycode for
    };

    struct Borrowed {
        KeyCode kc = 0;
        KeySym keysym = NoSymbol;
        std::vector<KeySym> row;  // the keycode's keysyms as the server made them from ours
        Clock::time_point last_used;
    };

    // The keyboard this thread is inside a call of, holding its lock: the
    // end of the process, met there, must not wait for that lock.
    static inline thread_local const X11Keyboard* in_call_of = nullptr;
    struct InCall {
        explicit InCall(const X11Keyboard* k) { in_call_of = k; }
        ~InCall() { in_call_of = nullptr; }
        InCall(const InCall&) = delete;
        InCall& operator=(const InCall&) = delete;
    };

    // What every call does first: takes the lock, holds SIGPIPE off, puts
    // our error handlers back and fails at once once the server is gone.
    // Every call also counts as use, which keeps borrowed keycodes.
    struct Call {
        explicit Call(X11Keyboard& k) : lock(k._m), in_call(&k) {
            OurConnections::take_over();
            k.throw_if_lost();
            k._last_call = Clock::now();
        }
        std::lock_guard<std::mutex> lock;
        const InCall in_call;
        const NoSigpipe no_sigpipe;
    };

    // Lock-free, for reaches(): a loss the handlers saw, or a server that
    // closed the connection and has not been read from since.
    bool lost() const {
        if (_loss->lost.load()) return true;
        if (!hung_up(ConnectionNumber(_d))) return false;
        _loss->lost.store(true);
        return true;
    }

    void throw_if_lost() const {
        if (lost()) throw WayInLost(_loss->reason);
    }

    // Outside our lock, which the follower's thread may wait for (through
    // the keeper, which takes the exit gate first).
    void give_up_grab() {
        std::shared_ptr<KeyStateMirror> mirror;
        {
            std::lock_guard lock(_m);
            mirror = _mirror;
        }
        if (mirror) mirror->give_up_grab();
    }

    // The key state follower, started with the first check or follow, so
    // that a process that never runs opens no second connection, and the
    // start of the program does not wait for it. Caller holds _m.
    std::shared_ptr<KeyStateMirror> ensure_mirror() {
        if (!_mirror_tried) {
            _mirror_tried = true;
            _mirror = KeyStateMirror::open(DisplayString(_d), _loss);
        }
        return _mirror;
    }

    // Returns once the server has taken the event, so that anyone who asks
    // the server next sees it (our own key state no longer asks it).
    void send(KeyCode kc, bool down) {
        XTestFakeKeyEvent(_d, kc, down ? True : False, CurrentTime);
        XSync(_d, False);
        throw_if_lost();
        if (_mirror) _mirror->set(kc, down);
    }

    // Whether the keyboard focus is on a window a client shows, which gets
    // what XTest sends: the focus window or one above it has WM_STATE (the
    // window manager manages it), or it is a frame of the window manager
    // around such a window; without a window manager nobody sets WM_STATE,
    // and a top-level window that is shown and not override-redirect
    // counts. None, PointerRoot, a root window and the window managers'
    // own focus holders reach no client: mutter and wlroots' XWayland
    // manager set None or PointerRoot while a native Wayland window is in
    // front, kwin a 1x1 override-redirect window off the screen. Two round
    // trips for a client's window; a window gone meanwhile fails its call
    // and counts as none. Caller holds _m.
    bool focus_on_a_client() {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(_d, &focus, &revert);
        if (focus == None || focus == PointerRoot) return false;
        Window top = 0;
        for (Window w = focus; top == 0;) {
            if (has_wm_state(w)) return true;
            Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(_d, w, &root, &parent, &children, &count)) return false;
            if (children) XFree(children);
            if (w == root || parent == 0) return false;  // the focus is on a root window
            if (parent == root) top = w;
            w = parent;
        }
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(_d, top, &attrs) || attrs.override_redirect) return false;
        // A window manager is the one client that redirects the root's
        // children (ICCCM); the server reports every client's selection
        // together.
        XWindowAttributes root_attrs;
        if (!XGetWindowAttributes(_d, attrs.root, &root_attrs)) return false;
        if ((root_attrs.all_event_masks & SubstructureRedirectMask) == 0) return attrs.map_state == IsViewable;
        return client_inside(top, 3);
    }

    bool has_wm_state(Window w) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const int status = XGetWindowProperty(_d, w, _wm_state, 0, 0, False, AnyPropertyType, &type, &format, &count,
                                              &after, &data);
        if (data) XFree(data);
        return status == Success && type != None;
    }

    // Whether a window with WM_STATE lies within `depth` levels below `w`
    // (kwin's frames hold a wrapper, which holds the client's window).
    bool client_inside(Window w, int depth) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (depth == 0 || !XQueryTree(_d, w, &root, &parent, &children, &count)) return false;
        const std::vector<Window> below(children, children + count);
        if (children) XFree(children);
        for (const Window c : below)
            if (has_wm_state(c)) return true;
        for (const Window c : below)
            if (client_inside(c, depth - 1)) return true;
        return false;
    }

    // Name to keycodes in the current layout. Caller holds _m.
    Codes resolve(const std::string& key) {
        refresh_mapping();
        // The stop key (each key of a combination) is looked up 20 times a
        // second; the answers hold until the keyboard mapping changes.
        if (const auto it = _resolved.find(key); it != _resolved.end()) return it->second;
        const Codes codes = lookup(key);
        // A run uses a handful of names; a long life of changing ones starts afresh.
        if (_resolved.size() >= kMostResolved) _resolved.clear();
        _resolved.emplace(key, codes);
        return codes;
    }

    Codes lookup(const std::string& key) {
        if (const KeyInfo* info = find_key(key)) {
            KeyCode first = layout_keycode(info->x11_keysym);
            KeyCode second = info->x11_keysym_alt ? layout_keycode(info->x11_keysym_alt) : 0;
            if (first == 0) std::swap(first, second);
            if (first == 0) return {0, 0, info->x11_keysym};
            return {first, second};
        }
        if (const auto cp = single_character(key)) {
            const KeySym keysym = character_keysym(*cp);
            const KeyCode kc = layout_keycode(keysym);
            if (kc == 0) return {0, 0, keysym};
            return {kc, 0};
        }
        throw unknown_key_error(key);
    }

    // The keycode that carries `keysym` on any level of the layout, as Xlib
    // finds it, leaving out the keycodes we borrowed: those are not the
    // user's keys.
    KeyCode layout_keycode(KeySym keysym) {
        const KeyCode kc = XKeysymToKeycode(_d, keysym);
        if (kc == 0 || !borrowed_code(kc)) return kc;
        const Mapping& m = mapping();
        for (int level = 0; level < m.width; ++level)
            for (int code = m.min; code <= m.max; ++code)
                if (m.keysym(code, level) == keysym && !borrowed_code(static_cast<KeyCode>(code)))
                    return static_cast<KeyCode>(code);
        return 0;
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
                _resolved.clear();
                _mapping_valid = false;
            }
        }
        throw_if_lost();
    }

    // The server's whole keyboard mapping, as the core protocol gives it;
    // read again after each change.
    struct Mapping {
        int min = 0, max = 0, width = 0;
        std::vector<KeySym> keysyms;
        KeySym keysym(int code, int level) const {
            return keysyms[static_cast<std::size_t>(code - min) * static_cast<std::size_t>(width) +
                           static_cast<std::size_t>(level)];
        }
        std::vector<KeySym> row(int code) const {
            const auto at = keysyms.begin() + static_cast<std::ptrdiff_t>(code - min) * width;
            return {at, at + width};
        }
        bool empty(int code) const {
            for (int level = 0; level < width; ++level)
                if (keysym(code, level) != NoSymbol) return false;
            return true;
        }
    };

    const Mapping& mapping() {
        if (_mapping_valid) return _mapping;
        _mapping = read_mapping(_d);
        _mapping_valid = true;
        return _mapping;
    }

    static Mapping read_mapping(Display* d) {
        Mapping m;
        XDisplayKeycodes(d, &m.min, &m.max);
        KeySym* all = XGetKeyboardMapping(d, static_cast<KeyCode>(m.min), m.max - m.min + 1, &m.width);
        if (all == nullptr) return Mapping{};  // a lost connection
        m.keysyms.assign(all, all + static_cast<std::size_t>((m.max - m.min + 1) * m.width));
        XFree(all);
        return m;
    }

    static std::vector<KeySym> read_row(Display* d, KeyCode kc) {
        int width = 0;
        KeySym* row = XGetKeyboardMapping(d, kc, 1, &width);
        if (row == nullptr) return {};
        std::vector<KeySym> out(row, row + width);
        XFree(row);
        return out;
    }

    static void write_row(Display* d, KeyCode kc, const std::vector<KeySym>& row) {
        XChangeKeyboardMapping(d, kc, static_cast<int>(row.size()), const_cast<KeySym*>(row.data()), 1);
    }

    bool borrowed_code(KeyCode kc) const {
        return std::any_of(_borrowed.begin(), _borrowed.end(), [kc](const Borrowed& b) { return b.kc == kc; });
    }

    Borrowed* borrowed_for(KeySym keysym) {
        for (Borrowed& b : _borrowed)
            if (b.keysym == keysym) return &b;
        return nullptr;
    }

    // The keycode that `keysym` is pressed on: one borrowed for it before,
    // else a spare one, else the one used longest ago whose key is up.
    // Caller holds _m.
    KeyCode borrow(const std::string& key, KeySym keysym) {
        const Mapping& m = mapping();
        if (m.keysyms.empty()) {
            throw_if_lost();
            throw unmapped_key_error(key);
        }
        // A keycode someone else has bound since is no longer ours, unless
        // its key is down: its key-up still goes there.
        std::erase_if(_borrowed, [&](const Borrowed& b) { return m.row(b.kc) != b.row && !_pressed.contains(b.kc); });
        const auto now = Clock::now();
        if (Borrowed* b = borrowed_for(keysym)) {
            b->last_used = now;
            return b->kc;
        }
        KeyCode kc = 0;
        if (_borrowed.size() < kMostBorrowed)
            for (int code = m.max; code >= m.min && kc == 0; --code)
                if (m.empty(code) && !borrowed_code(static_cast<KeyCode>(code))) kc = static_cast<KeyCode>(code);
        Borrowed* reused = nullptr;
        if (kc == 0) {
            for (Borrowed& b : _borrowed)
                if (!_pressed.contains(b.kc) && (!reused || b.last_used < reused->last_used)) reused = &b;
            if (reused == nullptr)
                throw KeyboardError(std::string(unmapped_key_error(key).what()) +
                                    (_borrowed.empty() ? ", and the keyboard mapping has no free keycode to put it on"
                                                       : ", and every free keycode holds a key that is down"));
            kc = reused->kc;
        }
        // On both levels: alone, the server makes a capital the shift level
        // of its small letter (`É` would type `é`), and the key types its
        // keysym whatever modifier the user holds.
        std::vector<KeySym> row(static_cast<std::size_t>(std::max(m.width, 2)), NoSymbol);
        row[0] = row[1] = keysym;
        write_row(_d, kc, row);
        const std::vector<KeySym> made = read_row(_d, kc);
        throw_if_lost();
        _mapping_valid = false;
        _resolved.clear();
        if (made.empty() || made[0] != keysym) {
            if (reused) std::erase_if(_borrowed, [kc](const Borrowed& b) { return b.kc == kc; });
            throw KeyboardError(std::string(unmapped_key_error(key).what()) +
                                ", and the X server did not let Morvane put it on a free keycode");
        }
        if (reused)
            *reused = Borrowed{kc, keysym, made, now};
        else
            _borrowed.push_back(Borrowed{kc, keysym, made, now});
        start_keeper();
        _keeper_wake.notify_all();
        return kc;
    }

    // Empties the borrowed keycodes that still hold what we put there.
    // Through our connection, or where it is lost through a new one, if the
    // server is still there (it dropped us, or killed our client). Caller
    // holds _m.
    void put_back_borrowed() noexcept {
        if (_borrowed.empty()) return;
        try {
            if (!lost()) {
                put_back(_d);
            } else if (Display* d = XOpenDisplay(_display_name.c_str())) {
                auto loss = std::make_shared<Loss>();
                OurConnections::add(d, loss);
                put_back(d);
                XCloseDisplay(d);
                OurConnections::remove(d);
            }
        } catch (...) {
            // Out of memory: the keycodes stay bound.
        }
        _borrowed.clear();
        _mapping_valid = false;
        _resolved.clear();
    }

    void put_back(Display* d) {
        for (const Borrowed& b : _borrowed)
            if (read_row(d, b.kc) == b.row) write_row(d, b.kc, std::vector<KeySym>(b.row.size(), NoSymbol));
        XSync(d, False);
    }

    bool holds_a_borrowed_key() const {
        return std::any_of(_borrowed.begin(), _borrowed.end(), [&](const Borrowed& b) { return _pressed.contains(b.kc); });
    }

    void start_keeper() {
        if (!_keeper.joinable()) _keeper = std::thread([this] { keep_borrowed(); });
    }

    // The keeper thread: puts the borrowed keycodes back once the keyboard
    // has been quiet for kBorrowQuiet with none of their keys down.
    void keep_borrowed() {
        ExitGate& gate = ExitGate::get();
        std::unique_lock lock(_m);
        while (!_closing) {
            if (_borrowed.empty()) {
                _keeper_wake.wait(lock);
                continue;
            }
            if (_run_follows) {
                _keeper_wake.wait(lock);
                continue;
            }
            const auto due = _last_call + kBorrowQuiet;
            if (Clock::now() < due || holds_a_borrowed_key()) {
                _keeper_wake.wait_until(lock, std::max(due, Clock::now() + std::chrono::milliseconds(100)));
                continue;
            }
            // The gate before our lock, as at the end of the process.
            lock.unlock();
            {
                std::lock_guard gate_lock(gate.m);
                if (gate.closing.load()) return;
                std::lock_guard again(_m);
                if (!_closing && !_run_follows && Clock::now() >= _last_call + kBorrowQuiet &&
                    !holds_a_borrowed_key()) {
                    const InCall in_call(this);
                    const NoSigpipe no_sigpipe;
                    ExitGate::holds_gate = true;
                    OurConnections::take_over();
                    put_back_borrowed();
                    ExitGate::holds_gate = false;
                }
            }
            lock.lock();
        }
    }

    // At exit, under the gate: the keycodes go back unless another thread
    // is inside a call for long, or this one is (its lock is then held).
    void put_back_at_exit() noexcept override {
        if (in_call_of == this) return;
        const auto give_up = Clock::now() + std::chrono::milliseconds(200);
        while (!_m.try_lock()) {
            if (Clock::now() > give_up) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!_borrowed.empty()) {
            const NoSigpipe no_sigpipe;
            if (!lost()) {
                try {
                    put_back(_d);
                } catch (...) {
                }
            }
            _borrowed.clear();
        }
        _m.unlock();
    }

    std::mutex _m;  // every Xlib call on _d is made under it
    Display* const _d;
    const std::shared_ptr<Loss> _loss;
    const bool _xwayland;
    const Atom _wm_state;
    const std::string _display_name;  // for a new connection once ours is lost
    std::shared_ptr<KeyStateMirror> _mirror;  // null before the first check and without XInput 2
    bool _mirror_tried = false;
    std::set<KeyCode> _pressed;
    std::map<std::string, Codes> _resolved;  // names resolved since the mapping last changed
    Mapping _mapping;  // the server's mapping, while _mapping_valid
    bool _mapping_valid = false;
    std::vector<Borrowed> _borrowed;
    Clock::time_point _last_call = Clock::now();
    bool _run_follows = false;  // a run's stop key is followed: the keyboard is in use
    std::thread _keeper;  // started with the first borrowed keycode
    std::condition_variable _keeper_wake;
    bool _closing = false;
};

}  // namespace

std::shared_ptr<KeyboardBackend> open_x11_keyboard(bool xwayland) {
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
    auto loss = std::make_shared<Loss>();
    loss->reason = xwayland ? std::string("the connection to XWayland ('") + env + "') was lost"
                            : std::string("the connection to the X display '") + env + "' was lost";
    OurConnections::add(d, loss);
    return std::make_shared<X11Keyboard>(d, std::move(loss), xwayland);
}

}  // namespace morvane
