// The Windows keyboard backend. Key events go through SendInput with the
// hardware scan code and KEYEVENTF_SCANCODE, so that programs reading
// DirectInput or raw input receive them as from a keyboard. wVk is filled
// too: Windows ignores it when the scan-code flag is set, but wine needs it
// to keep its key state. The stop key is read with GetAsyncKeyState, which
// reports the state of the whole system.

#include "engine/win32/keyboard_win32.hpp"

#include "engine/key_chord.hpp"
#include "engine/key_names.hpp"

#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace morvane::win32 {
namespace {

// The key that types `ch` on `layout`, or nothing when the layout has none.
std::optional<ResolvedKey> from_layout(char32_t ch, HKL layout) {
    if (ch > 0xFFFF) return std::nullopt;  // VkKeyScanExW takes one UTF-16 unit
    const SHORT found = VkKeyScanExW(static_cast<WCHAR>(ch), layout);
    if (found == -1) return std::nullopt;
    const auto vk = static_cast<BYTE>(found & 0xFF);
    const auto state = static_cast<BYTE>((found >> 8) & 0xFF);
    // Bits above alt stand for Hankaku and layout-private shift states that
    // SendInput cannot produce.
    if (state & ~(kShift | kCtrl | kAlt)) return std::nullopt;

    ResolvedKey r;
    r.vk = vk;
    r.modifiers = state;
    const UINT sc = MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC_EX, layout);
    r.scan = static_cast<WORD>(sc & 0xFF);
    r.extended = (sc >> 8) == 0xE0;
    r.by_vk = r.scan == 0 || (sc >> 8) == 0xE1;
    return r;
}

INPUT key_event(WORD vk, WORD scan, bool extended, bool by_vk, bool down) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.wScan = scan;
    DWORD flags = by_vk ? 0 : KEYEVENTF_SCANCODE;
    if (extended) flags |= KEYEVENTF_EXTENDEDKEY;
    if (!down) flags |= KEYEVENTF_KEYUP;
    in.ki.dwFlags = flags;
    return in;
}

struct ModifierKey {
    Modifier bit;
    WORD vk;
    WORD scan;
};
// The left-hand keys; ctrl and alt together stand for AltGr.
constexpr ModifierKey kModifierKeys[] = {
    {kShift, VK_LSHIFT, 0x2A},
    {kCtrl, VK_LCONTROL, 0x1D},
    {kAlt, VK_LMENU, 0x38},
};

UINT system_send_input(UINT count, INPUT* inputs) {
    return ::SendInput(count, inputs, static_cast<int>(sizeof(INPUT)));
}

// Every live backend, for the exit hook. Never destroyed: the hook runs
// while static objects are being torn down.
struct Registry {
    std::mutex m;
    std::set<Win32Keyboard*> live;
};
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

void close_all_at_exit() {
    Registry& reg = registry();
    std::lock_guard lock(reg.m);
    for (Win32Keyboard* k : reg.live) k->close();
}

}  // namespace

ResolvedKey resolve_key(std::string_view name, HKL layout) {
    if (const KeyInfo* k = find_key(name)) {
        ResolvedKey r;
        r.id = std::string(k->name);
        r.vk = k->win_vk;
        r.scan = k->win_scan;
        r.extended = k->win_extended;
        // Pause (E1 1D 45) has no scan-code form, and num lock's 0x45 with
        // the extended flag reaches programs as VK 0xFF: both go by VK.
        r.by_vk = k->win_vk == VK_PAUSE || k->win_vk == VK_NUMLOCK;
        // "z" means the key that types z, wherever the layout puts it; a
        // character the layout only types with modifiers ("1" on AZERTY)
        // keeps its US position, which is the key games expect.
        if (k->character != 0) {
            if (auto placed = from_layout(k->character, layout); placed && placed->modifiers == 0) {
                placed->id = r.id;
                return *placed;
            }
        }
        return r;
    }
    if (auto ch = single_character(name)) {
        auto placed = from_layout(*ch, layout);
        if (!placed) throw unmapped_key_error(name);
        placed->id = std::string(name);
        return *placed;
    }
    throw unknown_key_error(name);
}

std::vector<INPUT> key_inputs(const ResolvedKey& key, bool down) {
    std::vector<INPUT> out;
    if (down) {
        for (const auto& m : kModifierKeys)
            if (key.modifiers & m.bit) out.push_back(key_event(m.vk, m.scan, false, false, true));
        out.push_back(key_event(key.vk, key.scan, key.extended, key.by_vk, true));
    } else {
        out.push_back(key_event(key.vk, key.scan, key.extended, key.by_vk, false));
        for (auto it = std::rbegin(kModifierKeys); it != std::rend(kModifierKeys); ++it)
            if (key.modifiers & it->bit) out.push_back(key_event(it->vk, it->scan, false, false, false));
    }
    return out;
}

HKL foreground_layout() {
    const HWND front = GetForegroundWindow();
    const DWORD thread = front ? GetWindowThreadProcessId(front, nullptr) : 0;
    return GetKeyboardLayout(thread);
}

Win32Keyboard::Win32Keyboard(SendInputFn send, ForegroundReader front, HotkeyApi hotkeys)
    : _send(send ? std::move(send) : SendInputFn(system_send_input)),
      _front(front ? std::move(front) : ForegroundReader(read_foreground_window)),
      // A process can always read its own token; should it not, Morvane
      // counts as what a program started normally is (medium), so that a
      // window run as administrator is still refused.
      _own_level(own_integrity_level().value_or(SECURITY_MANDATORY_MEDIUM_RID)),
      _hotkeys(hotkeys.register_key ? std::move(hotkeys) : system_hotkeys()) {
    static std::once_flag hooked;
    std::call_once(hooked, [] { std::atexit(close_all_at_exit); });
    Registry& reg = registry();
    std::lock_guard lock(reg.m);
    reg.live.insert(this);
}

Win32Keyboard::~Win32Keyboard() {
    {
        Registry& reg = registry();
        std::lock_guard lock(reg.m);
        reg.live.erase(this);
    }
    {
        std::lock_guard lock(_global_m);
        _global.reset();
    }
    release_all();
}

void Win32Keyboard::send(std::vector<INPUT>& inputs, const std::string& key) {
    const auto wanted = static_cast<UINT>(inputs.size());
    SetLastError(0);
    const UINT sent = _send(wanted, inputs.data());
    if (sent >= wanted) return;
    const DWORD error = GetLastError();

    // Take back the key-downs that did go in, so that no modifier of a
    // character stays stuck down.
    std::vector<INPUT> undo;
    for (UINT i = sent; i-- > 0;) {
        if (inputs[i].ki.dwFlags & KEYEVENTF_KEYUP) continue;
        INPUT up = inputs[i];
        up.ki.dwFlags |= KEYEVENTF_KEYUP;
        undo.push_back(up);
    }
    if (!undo.empty()) _send(static_cast<UINT>(undo.size()), undo.data());

    // Neither SendInput's result nor GetLastError says why. Windows in front
    // that cannot receive keys are caught before sending (press_key); what
    // is left is mostly a secure desktop (UAC prompt, lock screen) or a
    // window run as administrator that came to the front in between.
    std::string msg = "Windows refused the key '" + key + "': the window in front may run as administrator, "
                      "or a secure screen is shown (accepted " + std::to_string(sent) + " of " +
                      std::to_string(wanted) + " key events";
    if (error != 0) msg += ", error " + std::to_string(error);
    msg += ").";
    throw KeyboardError(msg);
}

void Win32Keyboard::press_key(const std::string& key) {
    const ResolvedKey r = resolve_key(key, foreground_layout());
    std::vector<INPUT> down = key_inputs(r, true);
    std::lock_guard lock(_m);
    if (_closed) throw KeyboardError("The keyboard is closed: the program is ending");
    // Read just before sending: the window in front changes at any time.
    // SendInput itself would take the key and drop it without a word.
    if (auto why = undelivered_reason(_front(), _own_level)) throw KeyNotDelivered(*why);
    send(down, key);
    _held[r.id] = key_inputs(r, false);
}

void Win32Keyboard::release_key(const std::string& key) {
    const ResolvedKey r = resolve_key(key, foreground_layout());
    std::lock_guard lock(_m);
    auto held = _held.find(r.id);
    std::vector<INPUT> up = held != _held.end() ? held->second : key_inputs(r, false);
    send(up, key);
    if (held != _held.end()) _held.erase(held);
}

bool Win32Keyboard::is_key_down(const std::string& key) {
    const ResolvedKey r = resolve_key(key, foreground_layout());
    auto down = [](int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; };
    // Windows has a shift, ctrl and alt state for either side, but none for
    // the two Windows keys.
    if (r.id == "win") return down(VK_LWIN) || down(VK_RWIN);
    return down(r.vk);
}

void Win32Keyboard::check_key(const std::string& key) { (void)resolve_key(key, foreground_layout()); }

std::vector<FollowedKey> Win32Keyboard::follow_keys(const std::vector<GlobalKey>& keys, const KeyDownFn& on_down) {
    std::vector<GlobalKeys::Key> placed;
    std::vector<FollowedKey> out(keys.size());
    std::vector<std::size_t> at;  // each placed key's entry in out
    const HKL layout = foreground_layout();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        out[i].name = keys[i].name;
        try {
            // A combination is a hotkey of its last key with its modifiers;
            // Windows knows no sides, so "left ctrl" takes either. Polled, it
            // needs the modifiers' own keys down as well.
            const std::vector<std::string> parts = chord_keys(keys[i].name);
            const ResolvedKey r = resolve_key(parts.back(), layout);
            UINT modifiers = 0;
            if (r.modifiers & kShift) modifiers |= MOD_SHIFT;
            if (r.modifiers & kCtrl) modifiers |= MOD_CONTROL;
            if (r.modifiers & kAlt) modifiers |= MOD_ALT;
            std::vector<unsigned> with;
            for (std::size_t j = 0; j + 1 < parts.size(); ++j) {
                const std::string_view side = find_key(parts[j])->name;
                const std::string_view kind = side.substr(side.rfind(' ') + 1);  // "left ctrl" -> "ctrl"
                modifiers |= kind == "ctrl" ? MOD_CONTROL : kind == "shift" ? MOD_SHIFT : kind == "alt" ? MOD_ALT : MOD_WIN;
                with.push_back(resolve_key(parts[j], layout).vk);
            }
            placed.push_back({keys[i].name, r.vk, modifiers, keys[i].take, std::move(with)});
            at.push_back(i);
        } catch (const KeyboardError& e) {
            out[i].note = e.what();
        }
    }
    std::lock_guard lock(_global_m);
    if (!_global) {
        if (placed.empty()) return out;
        _global = std::make_unique<GlobalKeys>(_hotkeys);
    }
    const std::vector<FollowedKey> answer = _global->follow(placed, on_down);
    for (std::size_t j = 0; j < answer.size() && j < at.size(); ++j) out[at[j]] = answer[j];
    return out;
}

void Win32Keyboard::release_all() noexcept {
    std::lock_guard lock(_m);
    for (auto& [id, up] : _held) {
        try {
            _send(static_cast<UINT>(up.size()), up.data());
        } catch (...) {
            // On the way out every other key still gets its key-up.
        }
    }
    _held.clear();
}

void Win32Keyboard::close() noexcept {
    {
        std::lock_guard lock(_m);
        _closed = true;
    }
    release_all();
}

}  // namespace morvane::win32

namespace morvane {

std::shared_ptr<KeyboardBackend> open_platform_keyboard() {
    // SendInput and GetAsyncKeyState are part of every Windows desktop;
    // there is nothing to connect to, so this cannot fail.
    return std::make_shared<win32::Win32Keyboard>();
}

}  // namespace morvane
