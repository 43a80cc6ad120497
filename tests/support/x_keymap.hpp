#pragma once
// The X server's keyboard mapping as a value that can be compared before and
// after (every keycode's keysyms and the modifier map, as the server holds
// them, not a client's copy), and keycodes that the mapping leaves empty,
// bound by the test and emptied again when it ends.
// Include it after gtest: Xlib's macros (None, Bool) clash with its names.

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace morvane::testing {

// A keysym's name for messages and comparisons. Xlib's own name of a keysym
// of the Unicode range is allocated anew at each call and never freed, so
// those are named here ("U+0175").
inline std::string keysym_name(KeySym s) {
    if (s == NoSymbol) return "NoSymbol";
    if ((s & 0xff000000) == 0x01000000) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "U+%04lX", s & 0x00ffffff);
        return buf;
    }
    const char* n = XKeysymToString(s);
    return n ? n : "?";
}

struct XKeymap {
    int min = 0, max = 0, width = 0;
    std::vector<KeySym> keysyms;     // (keycode - min) * width + level
    std::vector<KeyCode> modifiers;  // 8 rows of the modifier map

    static XKeymap of(Display* d) {
        XSync(d, False);
        XKeymap k;
        XDisplayKeycodes(d, &k.min, &k.max);
        KeySym* all = XGetKeyboardMapping(d, static_cast<KeyCode>(k.min), k.max - k.min + 1, &k.width);
        if (all) {
            k.keysyms.assign(all, all + static_cast<std::size_t>((k.max - k.min + 1) * k.width));
            XFree(all);
        }
        if (XModifierKeymap* mods = XGetModifierMapping(d)) {
            k.modifiers.assign(mods->modifiermap, mods->modifiermap + 8 * mods->max_keypermod);
            XFreeModifiermap(mods);
        }
        return k;
    }

    bool operator==(const XKeymap&) const = default;

    std::vector<KeySym> row(int kc) const {
        const auto at = keysyms.begin() + (kc - min) * width;
        return {at, at + width};
    }
    bool empty(int kc) const {
        for (const KeySym s : row(kc))
            if (s != NoSymbol) return false;
        return true;
    }
    std::vector<KeyCode> empty_keycodes() const {
        std::vector<KeyCode> out;
        for (int kc = min; kc <= max; ++kc)
            if (empty(kc)) out.push_back(static_cast<KeyCode>(kc));
        return out;
    }
    // The first level's keysym of every keycode that differs from `before`,
    // one "keycode: before -> now" a line, for a failure message.
    std::string changes_since(const XKeymap& before) const {
        if (width != before.width || min != before.min || max != before.max) return "the mapping's shape changed\n";
        std::string out;
        for (int kc = min; kc <= max; ++kc)
            if (row(kc) != before.row(kc))
                out += std::to_string(kc) + ": " + keysym_name(before.row(kc)[0]) + " -> " + keysym_name(row(kc)[0]) + "\n";
        if (modifiers != before.modifiers) out += "the modifier map changed\n";
        return out;
    }
};

// Keycodes that the current map leaves empty, bound to keysyms for one test
// through the server's keyboard mapping; emptied again at the end.
class SpareKeycodes {
public:
    // Up to `wanted` of them, the highest first.
    SpareKeycodes(Display* dpy, std::size_t wanted) : _dpy(dpy) {
        const XKeymap map = XKeymap::of(dpy);
        _width = map.width;
        const std::vector<KeyCode> all = map.empty_keycodes();
        for (auto it = all.rbegin(); it != all.rend() && codes.size() < wanted; ++it) codes.push_back(*it);
    }
    ~SpareKeycodes() {
        for (const KeyCode kc : codes) bind(kc, NoSymbol);
    }
    SpareKeycodes(const SpareKeycodes&) = delete;
    SpareKeycodes& operator=(const SpareKeycodes&) = delete;

    // Puts `keysym` alone on `kc` (NoSymbol empties it); returns once the
    // server has made the change and sent its notices.
    void bind(KeyCode kc, KeySym keysym) {
        std::vector<KeySym> row(static_cast<std::size_t>(_width), NoSymbol);
        row[0] = keysym;
        XChangeKeyboardMapping(_dpy, kc, _width, row.data(), 1);
        XSync(_dpy, False);
    }
    // What the server's map holds on `kc` now (not this client's copy).
    KeySym keysym_on(KeyCode kc) const {
        int width = 0;
        KeySym* row = XGetKeyboardMapping(_dpy, kc, 1, &width);
        const KeySym first = row ? row[0] : NoSymbol;
        XFree(row);
        return first;
    }

    std::vector<KeyCode> codes;

private:
    Display* _dpy;
    int _width = 0;
};

}  // namespace morvane::testing
