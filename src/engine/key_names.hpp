#pragma once
// Our key-name vocabulary: one table shared by every keyboard backend, so a
// name means the same key on every platform.
//
// Lookup ignores ASCII case ("F12" is "f12"). A name that is not in the table
// but is one printable character ("é", "ß", "ü") is resolved by the backend
// through the current keyboard layout; anything else is unknown.

#include "keyboard_backend.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvane {

struct KeyInfo {
    std::string_view name;     // canonical name, lower case ("page up")
    std::uint32_t x11_keysym;  // X11 keysym
    // A second X11 keysym for the same key, or 0: sent when the first has no
    // keycode in the current layout, and counted as "down" too (so "shift"
    // is down when either shift key is).
    std::uint32_t x11_keysym_alt;
    std::uint16_t win_vk;    // Windows virtual-key code
    std::uint16_t win_scan;  // hardware scan code, set 1, without the E0 prefix
    bool win_extended;       // sent with KEYEVENTF_EXTENDEDKEY (E0 keys, and num lock)
    // The character this key types on a US layout (letters, digits,
    // punctuation, space), or 0. A backend may resolve such keys through the
    // current layout instead of the scan code above.
    char32_t character;
};

struct KeyAlias {
    std::string_view alias;  // lower case ("pgup")
    std::string_view name;   // the canonical name it stands for ("page up")
};

// Every canonical key, in documentation order.
std::span<const KeyInfo> key_table();
// Every alias, in documentation order.
std::span<const KeyAlias> key_aliases();

// The entry for a canonical name or an alias, ignoring ASCII case; nullptr
// when the name is not in the table.
const KeyInfo* find_key(std::string_view name);

// The code point when `name` is exactly one printable character in UTF-8
// (not a control character, not a blank other than space); otherwise empty.
std::optional<char32_t> single_character(std::string_view name);

// The error every backend raises for a name it cannot place:
// "Unknown key name: 'foo'".
KeyboardError unknown_key_error(std::string_view name);

// The error for a known name or character that the current keyboard layout
// has no key for.
KeyboardError unmapped_key_error(std::string_view name);

// The vocabulary as documentation text: one line per key with its aliases.
std::string key_names_doc();

}  // namespace morvane
