/*
 * Runs one thread that owns the hotkeys and turns key presses into calls of on_down. follow()
 * hands it a request in _request under _m, posts kApply and sleeps on _cv until the thread has
 * applied it. The thread registers each key to be taken, or keeps it with id 0 for polling when
 * registration is refused. Both routes, WM_HOTKEY and poll(), end in key_down(). _followed,
 * _on_down and _next_id have no lock, since the thread alone uses them once it runs.
 */
#include "engine/win32/global_keys_win32.hpp"

#include "engine/win32/keyboard_win32.hpp"

#include <chrono>
#include <utility>

namespace morvane::win32 {
namespace {

// A request waits on the thread's queue under this message.
constexpr UINT kApply = WM_APP + 1;
// Hotkey ids an application may use.
constexpr int kLastId = 0xBFFF;
// Holding the key down sends one WM_HOTKEY, not one per repeat (Windows 7
// on; older headers lack the name).
constexpr UINT kNoRepeat = 0x4000;
// The note that apply() writes for a refused key names this interval, so change both together.
constexpr DWORD kPollMs = 50;

}  // namespace

HotkeyApi system_hotkeys() {
    return {[](int id, unsigned modifiers, unsigned vk) { return ::RegisterHotKey(nullptr, id, modifiers, vk) != FALSE; },
            [](int id) { ::UnregisterHotKey(nullptr, id); },
            [](unsigned vk) { return (::GetAsyncKeyState(static_cast<int>(vk)) & 0x8000) != 0; }};
}

// Waits for _ready because a message can be posted only once _thread_id is set and the thread has
// its queue.
GlobalKeys::GlobalKeys(HotkeyApi api) : _api(std::move(api)), _thread([this] { loop(); }) {
    std::unique_lock lock(_m);
    _cv.wait(lock, [&] { return _ready; });
}

GlobalKeys::~GlobalKeys() {
    ::PostThreadMessageW(_thread_id, WM_QUIT, 0, 0);
    _thread.join();
}

std::vector<FollowedKey> GlobalKeys::follow(const std::vector<Key>& keys, KeyDownFn on_down) {
    auto request = std::make_shared<Request>();
    request->keys = keys;
    request->on_down = std::move(on_down);
    if (std::this_thread::get_id() == _thread.get_id()) {
        apply(*request);  // from inside on_down
        return request->answer;
    }
    std::unique_lock lock(_m);
    // _m stays held from here until wait_for releases it, so the thread cannot finish the request
    // before this caller waits.
    _request = request;
    if (!::PostThreadMessageW(_thread_id, kApply, 0, 0)) {
        _request.reset();
        lock.unlock();
        std::vector<FollowedKey> out;
        for (const Key& k : keys) out.push_back({k.name, false, false, "Windows refused to pass it on"});
        return out;
    }
    if (!_cv.wait_for(lock, std::chrono::seconds(5), [&] { return request->done; })) {
        // Withdraws the request only if it is still the waiting one. If the thread has already
        // taken it, its shared_ptr keeps it alive.
        if (_request == request) _request.reset();
        std::vector<FollowedKey> out;
        for (const Key& k : keys) out.push_back({k.name, false, false, "the thread that follows keys did not answer"});
        return out;
    }
    return request->answer;
}

void GlobalKeys::loop() {
    MSG msg;
    // Makes the thread's message queue, before anyone posts to it.
    ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    {
        std::lock_guard lock(_m);
        _thread_id = ::GetCurrentThreadId();
        _ready = true;
    }
    _cv.notify_all();
    for (;;) {
        bool polling = false;
        for (const Followed& f : _followed) polling = polling || f.id == 0;
        // No polled key: asleep until a message comes.
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, polling ? kPollMs : INFINITE, QS_ALLINPUT);
        // Empties the queue, because the next wait wakes only for messages that arrive after this
        // look.
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                unregister_all();
                return;
            }
            if (msg.message == WM_HOTKEY) {
                for (const Followed& f : _followed)
                    if (f.id != 0 && f.id == static_cast<int>(msg.wParam)) key_down(f.key.name);
            } else if (msg.message == kApply) {
                std::shared_ptr<Request> request;
                {
                    std::lock_guard lock(_m);
                    // Null when follow() gave up and withdrew the request before its message was
                    // read.
                    request = std::exchange(_request, nullptr);
                }
                if (request) {
                    apply(*request);
                    {
                        std::lock_guard lock(_m);
                        request->done = true;
                    }
                    _cv.notify_all();
                }
            }
        }
        poll();
    }
}

void GlobalKeys::apply(Request& request) {
    // The old hotkeys go first, or a key in both lists would be refused because of our own
    // registration.
    unregister_all();
    _on_down = std::move(request.on_down);
    for (const Key& k : request.keys) {
        FollowedKey answer{k.name, false, false, {}};
        if (k.take) {
            Followed f{k, 0, false};
            const int id = _next_id;
            // Ids run from 1 to kLastId and wrap to 1, as 0 marks a polled key. If one follow used
            // 1 and 2, the next starts at 3, so a late WM_HOTKEY for 2 matches nothing.
            _next_id = _next_id == kLastId ? 1 : _next_id + 1;
            ::SetLastError(0);
            if (_api.register_key(id, k.modifiers | kNoRepeat, k.vk)) {
                f.id = id;
                answer.taken = true;
            } else {
                const DWORD error = ::GetLastError();
                answer.note = error == ERROR_HOTKEY_ALREADY_REGISTERED
                                  ? "another program has registered it as a hotkey already"
                                  : "Windows refused it as a hotkey (error " + std::to_string(error) + ")";
                answer.note += "; Morvane polls it every 50 ms instead";
                // Down already: it counts once it has been let go of.
                f.was_down = _api.is_down(k.vk);
            }
            answer.events = true;
            _followed.push_back(std::move(f));
        }
        // One answer per key, in request order: follow_keys matches them by position.
        request.answer.push_back(std::move(answer));
    }
}

void GlobalKeys::unregister_all() {
    for (const Followed& f : _followed)
        if (f.id != 0) _api.unregister_key(f.id);
    _followed.clear();
}

void GlobalKeys::poll() {
    for (Followed& f : _followed) {
        if (f.id != 0) continue;
        bool down = _api.is_down(f.key.vk);
        for (const unsigned vk : f.key.with) down = down && _api.is_down(vk);
        // Reports only the change from up to down: a key held over three looks counts once.
        if (down && !f.was_down) key_down(f.key.name);
        f.was_down = down;
    }
}

void GlobalKeys::key_down(const std::string& name) {
    if (!_on_down) return;
    // An exception leaving the thread's function would end the process.
    try {
        _on_down(name);
    } catch (...) {
        // The engine's handler only sets flags; nothing to undo here.
    }
}

}  // namespace morvane::win32
