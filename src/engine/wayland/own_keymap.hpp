#pragma once
// The keymap our virtual keyboard brings along: every key of our vocabulary
// on its evdev code (a US keyboard's), with the keysym the name stands for,
// and characters beyond those on spare codes, each with its own keysym. The
// compositor and the applications read a key through this keymap, so "é"
// types é whatever layout the desktop has.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::wayland {

class OwnKeymap {
public:
    // xkb keycodes are evdev codes + 8; X11 clients (through XWayland) see
    // keycodes up to 255 only, so spare codes stay below that.
    static constexpr std::uint32_t kFirstSpare = 195;  // after F24 (194)
    static constexpr std::uint32_t kLastSpare = 247;

    OwnKeymap();

    // The evdev code of a vocabulary name or alias ("f5", "page up"), or
    // nothing for a name not in the vocabulary.
    static std::optional<std::uint32_t> named_key_code(std::string_view name);

    struct Placed {
        std::uint32_t code = 0;       // evdev code
        bool keymap_changed = false;  // a character got a code: upload text() again
    };
    // The evdev code for a name or a single character, giving a character a
    // spare code when it has none yet. When all spare codes are taken, the
    // one given out longest ago that `in_use` does not hold is given again.
    // Throws KeyboardError for an unknown name, or when every spare code is
    // in use.
    Placed place(std::string_view name, const std::function<bool(std::uint32_t)>& in_use = {});

    // The keymap in xkb's text format, compilable by xkbcommon.
    std::string text() const;

    // The keysym on `code` unshifted, or 0.
    std::uint32_t keysym_of(std::uint32_t code) const;

private:
    // evdev code -> keysyms by level: unshifted, and shifted (or with num
    // lock, on the keypad) as a US keyboard has them, so that shift and num
    // lock do what they do on a real keyboard.
    std::map<std::uint32_t, std::vector<std::uint32_t>> _keysyms;
    std::map<char32_t, std::uint32_t> _characters;      // character -> spare code
    std::vector<std::uint32_t> _spare_order;            // spare codes, oldest first
};

}  // namespace morvane::wayland
