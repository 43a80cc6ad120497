// The key-name table shared by the X11 and Windows backends.

#include "key_names.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <array>

namespace morvane {
namespace {

// name, X11 keysym, second X11 keysym, Windows VK, scan code (set 1),
// extended, US character. Scan codes and VKs are those of a US keyboard.
// Num lock and pause share scan code 0x45: Windows reports num lock as an
// extended key and pause (really E1 1D 45) as a plain one.
constexpr KeyInfo kKeys[] = {
    {"a", 0x0061, 0x0000, 0x41, 0x1E, false, U'a'},
    {"b", 0x0062, 0x0000, 0x42, 0x30, false, U'b'},
    {"c", 0x0063, 0x0000, 0x43, 0x2E, false, U'c'},
    {"d", 0x0064, 0x0000, 0x44, 0x20, false, U'd'},
    {"e", 0x0065, 0x0000, 0x45, 0x12, false, U'e'},
    {"f", 0x0066, 0x0000, 0x46, 0x21, false, U'f'},
    {"g", 0x0067, 0x0000, 0x47, 0x22, false, U'g'},
    {"h", 0x0068, 0x0000, 0x48, 0x23, false, U'h'},
    {"i", 0x0069, 0x0000, 0x49, 0x17, false, U'i'},
    {"j", 0x006a, 0x0000, 0x4A, 0x24, false, U'j'},
    {"k", 0x006b, 0x0000, 0x4B, 0x25, false, U'k'},
    {"l", 0x006c, 0x0000, 0x4C, 0x26, false, U'l'},
    {"m", 0x006d, 0x0000, 0x4D, 0x32, false, U'm'},
    {"n", 0x006e, 0x0000, 0x4E, 0x31, false, U'n'},
    {"o", 0x006f, 0x0000, 0x4F, 0x18, false, U'o'},
    {"p", 0x0070, 0x0000, 0x50, 0x19, false, U'p'},
    {"q", 0x0071, 0x0000, 0x51, 0x10, false, U'q'},
    {"r", 0x0072, 0x0000, 0x52, 0x13, false, U'r'},
    {"s", 0x0073, 0x0000, 0x53, 0x1F, false, U's'},
    {"t", 0x0074, 0x0000, 0x54, 0x14, false, U't'},
    {"u", 0x0075, 0x0000, 0x55, 0x16, false, U'u'},
    {"v", 0x0076, 0x0000, 0x56, 0x2F, false, U'v'},
    {"w", 0x0077, 0x0000, 0x57, 0x11, false, U'w'},
    {"x", 0x0078, 0x0000, 0x58, 0x2D, false, U'x'},
    {"y", 0x0079, 0x0000, 0x59, 0x15, false, U'y'},
    {"z", 0x007a, 0x0000, 0x5A, 0x2C, false, U'z'},
    {"1", 0x0031, 0x0000, 0x31, 0x02, false, U'1'},
    {"2", 0x0032, 0x0000, 0x32, 0x03, false, U'2'},
    {"3", 0x0033, 0x0000, 0x33, 0x04, false, U'3'},
    {"4", 0x0034, 0x0000, 0x34, 0x05, false, U'4'},
    {"5", 0x0035, 0x0000, 0x35, 0x06, false, U'5'},
    {"6", 0x0036, 0x0000, 0x36, 0x07, false, U'6'},
    {"7", 0x0037, 0x0000, 0x37, 0x08, false, U'7'},
    {"8", 0x0038, 0x0000, 0x38, 0x09, false, U'8'},
    {"9", 0x0039, 0x0000, 0x39, 0x0A, false, U'9'},
    {"0", 0x0030, 0x0000, 0x30, 0x0B, false, U'0'},
    {"f1", 0xffbe, 0x0000, 0x70, 0x3B, false, 0},
    {"f2", 0xffbf, 0x0000, 0x71, 0x3C, false, 0},
    {"f3", 0xffc0, 0x0000, 0x72, 0x3D, false, 0},
    {"f4", 0xffc1, 0x0000, 0x73, 0x3E, false, 0},
    {"f5", 0xffc2, 0x0000, 0x74, 0x3F, false, 0},
    {"f6", 0xffc3, 0x0000, 0x75, 0x40, false, 0},
    {"f7", 0xffc4, 0x0000, 0x76, 0x41, false, 0},
    {"f8", 0xffc5, 0x0000, 0x77, 0x42, false, 0},
    {"f9", 0xffc6, 0x0000, 0x78, 0x43, false, 0},
    {"f10", 0xffc7, 0x0000, 0x79, 0x44, false, 0},
    {"f11", 0xffc8, 0x0000, 0x7A, 0x57, false, 0},
    {"f12", 0xffc9, 0x0000, 0x7B, 0x58, false, 0},
    {"f13", 0xffca, 0x0000, 0x7C, 0x64, false, 0},
    {"f14", 0xffcb, 0x0000, 0x7D, 0x65, false, 0},
    {"f15", 0xffcc, 0x0000, 0x7E, 0x66, false, 0},
    {"f16", 0xffcd, 0x0000, 0x7F, 0x67, false, 0},
    {"f17", 0xffce, 0x0000, 0x80, 0x68, false, 0},
    {"f18", 0xffcf, 0x0000, 0x81, 0x69, false, 0},
    {"f19", 0xffd0, 0x0000, 0x82, 0x6A, false, 0},
    {"f20", 0xffd1, 0x0000, 0x83, 0x6B, false, 0},
    {"f21", 0xffd2, 0x0000, 0x84, 0x6C, false, 0},
    {"f22", 0xffd3, 0x0000, 0x85, 0x6D, false, 0},
    {"f23", 0xffd4, 0x0000, 0x86, 0x6E, false, 0},
    {"f24", 0xffd5, 0x0000, 0x87, 0x76, false, 0},
    {"space", 0x0020, 0x0000, 0x20, 0x39, false, U' '},
    {"enter", 0xff0d, 0x0000, 0x0D, 0x1C, false, 0},
    {"tab", 0xff09, 0x0000, 0x09, 0x0F, false, 0},
    {"esc", 0xff1b, 0x0000, 0x1B, 0x01, false, 0},
    {"backspace", 0xff08, 0x0000, 0x08, 0x0E, false, 0},
    {"insert", 0xff63, 0x0000, 0x2D, 0x52, true, 0},
    {"delete", 0xffff, 0x0000, 0x2E, 0x53, true, 0},
    {"home", 0xff50, 0x0000, 0x24, 0x47, true, 0},
    {"end", 0xff57, 0x0000, 0x23, 0x4F, true, 0},
    {"page up", 0xff55, 0x0000, 0x21, 0x49, true, 0},
    {"page down", 0xff56, 0x0000, 0x22, 0x51, true, 0},
    {"up", 0xff52, 0x0000, 0x26, 0x48, true, 0},
    {"down", 0xff54, 0x0000, 0x28, 0x50, true, 0},
    {"left", 0xff51, 0x0000, 0x25, 0x4B, true, 0},
    {"right", 0xff53, 0x0000, 0x27, 0x4D, true, 0},
    {"shift", 0xffe1, 0xffe2, 0x10, 0x2A, false, 0},
    {"left shift", 0xffe1, 0x0000, 0xA0, 0x2A, false, 0},
    {"right shift", 0xffe2, 0x0000, 0xA1, 0x36, false, 0},
    {"ctrl", 0xffe3, 0xffe4, 0x11, 0x1D, false, 0},
    {"left ctrl", 0xffe3, 0x0000, 0xA2, 0x1D, false, 0},
    {"right ctrl", 0xffe4, 0x0000, 0xA3, 0x1D, true, 0},
    {"alt", 0xffe9, 0xffea, 0x12, 0x38, false, 0},
    {"left alt", 0xffe9, 0x0000, 0xA4, 0x38, false, 0},
    {"right alt", 0xffea, 0xfe03, 0xA5, 0x38, true, 0},
    {"win", 0xffeb, 0xffec, 0x5B, 0x5B, true, 0},
    {"left win", 0xffeb, 0x0000, 0x5B, 0x5B, true, 0},
    {"right win", 0xffec, 0x0000, 0x5C, 0x5C, true, 0},
    {"menu", 0xff67, 0x0000, 0x5D, 0x5D, true, 0},
    {"caps lock", 0xffe5, 0x0000, 0x14, 0x3A, false, 0},
    {"num lock", 0xff7f, 0x0000, 0x90, 0x45, true, 0},
    {"scroll lock", 0xff14, 0x0000, 0x91, 0x46, false, 0},
    {"print screen", 0xff61, 0x0000, 0x2C, 0x37, true, 0},
    {"pause", 0xff13, 0x0000, 0x13, 0x45, false, 0},
    {"num 0", 0xffb0, 0x0000, 0x60, 0x52, false, 0},
    {"num 1", 0xffb1, 0x0000, 0x61, 0x4F, false, 0},
    {"num 2", 0xffb2, 0x0000, 0x62, 0x50, false, 0},
    {"num 3", 0xffb3, 0x0000, 0x63, 0x51, false, 0},
    {"num 4", 0xffb4, 0x0000, 0x64, 0x4B, false, 0},
    {"num 5", 0xffb5, 0x0000, 0x65, 0x4C, false, 0},
    {"num 6", 0xffb6, 0x0000, 0x66, 0x4D, false, 0},
    {"num 7", 0xffb7, 0x0000, 0x67, 0x47, false, 0},
    {"num 8", 0xffb8, 0x0000, 0x68, 0x48, false, 0},
    {"num 9", 0xffb9, 0x0000, 0x69, 0x49, false, 0},
    {"num +", 0xffab, 0x0000, 0x6B, 0x4E, false, 0},
    {"num -", 0xffad, 0x0000, 0x6D, 0x4A, false, 0},
    {"num *", 0xffaa, 0x0000, 0x6A, 0x37, false, 0},
    {"num /", 0xffaf, 0x0000, 0x6F, 0x35, true, 0},
    {"num .", 0xffae, 0x0000, 0x6E, 0x53, false, 0},
    {"num enter", 0xff8d, 0x0000, 0x0D, 0x1C, true, 0},
    {"`", 0x0060, 0x0000, 0xC0, 0x29, false, U'`'},
    {"-", 0x002d, 0x0000, 0xBD, 0x0C, false, U'-'},
    {"=", 0x003d, 0x0000, 0xBB, 0x0D, false, U'='},
    {"[", 0x005b, 0x0000, 0xDB, 0x1A, false, U'['},
    {"]", 0x005d, 0x0000, 0xDD, 0x1B, false, U']'},
    {"\\", 0x005c, 0x0000, 0xDC, 0x2B, false, U'\\'},
    {";", 0x003b, 0x0000, 0xBA, 0x27, false, U';'},
    {"'", 0x0027, 0x0000, 0xDE, 0x28, false, U'\''},
    {",", 0x002c, 0x0000, 0xBC, 0x33, false, U','},
    {".", 0x002e, 0x0000, 0xBE, 0x34, false, U'.'},
    {"/", 0x002f, 0x0000, 0xBF, 0x35, false, U'/'},
};

// Other spellings, each pointing at a name in kKeys. find_key follows an alias one step only, so
// an alias of an alias would find nothing. It also tries kKeys first, so an alias spelled like a
// real key name would never be reached. The order here is the order in which key_names_doc lists a
// key's aliases.
constexpr KeyAlias kAliases[] = {
    {"escape", "esc"},
    {"return", "enter"},
    {"spacebar", "space"},
    {"ins", "insert"},
    {"del", "delete"},
    {"pageup", "page up"},
    {"pgup", "page up"},
    {"pagedown", "page down"},
    {"pgdn", "page down"},
    {"up arrow", "up"},
    {"down arrow", "down"},
    {"left arrow", "left"},
    {"right arrow", "right"},
    {"lshift", "left shift"},
    {"rshift", "right shift"},
    {"control", "ctrl"},
    {"left control", "left ctrl"},
    {"right control", "right ctrl"},
    {"lctrl", "left ctrl"},
    {"rctrl", "right ctrl"},
    {"lalt", "left alt"},
    {"ralt", "right alt"},
    {"altgr", "right alt"},
    {"super", "win"},
    {"windows", "win"},
    {"left super", "left win"},
    {"right super", "right win"},
    {"lwin", "left win"},
    {"rwin", "right win"},
    {"apps", "menu"},
    {"capslock", "caps lock"},
    {"numlock", "num lock"},
    {"scrolllock", "scroll lock"},
    {"printscreen", "print screen"},
    {"prtsc", "print screen"},
    {"break", "pause"},
    {"numpad 0", "num 0"},
    {"numpad 1", "num 1"},
    {"numpad 2", "num 2"},
    {"numpad 3", "num 3"},
    {"numpad 4", "num 4"},
    {"numpad 5", "num 5"},
    {"numpad 6", "num 6"},
    {"numpad 7", "num 7"},
    {"numpad 8", "num 8"},
    {"numpad 9", "num 9"},
    {"numpad +", "num +"},
    {"numpad -", "num -"},
    {"numpad *", "num *"},
    {"numpad /", "num /"},
    {"numpad .", "num ."},
    {"numpad enter", "num enter"},
    {"grave", "`"},
    {"backtick", "`"},
    {"minus", "-"},
    {"equal", "="},
    {"equals", "="},
    {"left bracket", "["},
    {"right bracket", "]"},
    {"backslash", "\\"},
    {"semicolon", ";"},
    {"apostrophe", "'"},
    {"quote", "'"},
    {"comma", ","},
    {"period", "."},
    {"dot", "."},
    {"slash", "/"},
};

// ASCII only and free of the locale: 'Q' (81) becomes 81 - 65 + 97 = 113, 'q'. Bytes from 0x80 up
// pass unchanged, so the bytes of a multi-byte UTF-8 character are never altered.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal but for ASCII case: "ESC" matches "esc", while "É" and "é" stay different. Blanks count,
// so "esc " does not match; chord_keys trims its parts before it looks them up.
bool same_name(std::string_view a, std::string_view b) {
    // The sizes must be compared first: this form of std::equal takes its length from a alone and
    // would read past the end of a shorter b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Looks through the key names alone, not the aliases. The result points into the static table, so
// it stays valid for the whole run and nobody frees it. One entry has one address, which lets
// chord_keys spot a repeated key by comparing pointers.
const KeyInfo* find_canonical(std::string_view name) {
    for (const auto& k : kKeys)
        if (same_name(k.name, name)) return &k;
    return nullptr;
}

}  // namespace

// A view of the static table, not a copy, in the table's own order.
std::span<const KeyInfo> key_table() { return kKeys; }
std::span<const KeyAlias> key_aliases() { return kAliases; }

// Finds a key by name or alias, ignoring ASCII case. Whichever spelling came in, the entry found
// carries the name from kKeys: "PgUp" matches no key name, then the alias "pgup", and gives the
// entry "page up". is_modifier_name relies on this, as its list holds no aliases.
const KeyInfo* find_key(std::string_view name) {
    if (const KeyInfo* k = find_canonical(name)) return k;
    // An alias leads to the very entry its key name does, so in "control+ctrl+c" the second part
    // is refused as a repeat.
    for (const auto& a : kAliases)
        if (same_name(a.alias, name)) return find_canonical(a.name);
    // Not yet an error, and also the answer for an empty name: whole_key goes on to try the text
    // as a single character, which is how "é" is accepted without a table entry.
    return nullptr;
}

// The code point of a name that is exactly one printable character, with its case kept. "é" is two
// bytes, C3 A9, and gives U+00E9.
std::optional<char32_t> single_character(std::string_view name) {
    const auto c = first_char(name);
    // Empty or ill-formed text gives no character at all. A size short of the whole name means
    // more text follows: "ab" decodes one byte of two, and an "e" with a separate combining accent
    // one byte of three, so both are turned down.
    if (!c || c->size != name.size()) return std::nullopt;
    // Control characters (C0, DEL, C1) name no key we could press.
    if (c->code_point < 0x20 || (c->code_point >= 0x7F && c->code_point < 0xA0)) return std::nullopt;
    return c->code_point;
}

// Only builds the error; the throw is the caller's, as in KeyboardBackend::check_key. The name is
// quoted as it was given, not in its table spelling.
KeyboardError unknown_key_error(std::string_view name) {
    return KeyboardError("Unknown key name: '" + std::string(name) + "'");
}

// Worded apart from unknown_key_error, so that a key the layout lacks does not read like a
// misspelt name.
KeyboardError unmapped_key_error(std::string_view name) {
    return KeyboardError("Key '" + std::string(name) + "' is not on the current keyboard layout");
}

// One line per key in table order, with its aliases in brackets: "left ctrl (also: left control,
// lctrl)". A key without aliases, such as "f5", gets its bare name. Each key scans the whole alias
// table, so aliases of one key need not stand together.
std::string key_names_doc() {
    std::string out;
    for (const auto& k : kKeys) {
        out += k.name;
        // Does two jobs: it picks the opening bracket or a comma before an alias, and after the
        // loop tells whether a bracket was opened and needs closing.
        bool first = true;
        for (const auto& a : kAliases) {
            // Unlike find_key, this does not fold case: an alias whose target is written in other
            // capitals than in kKeys would still be found there but would drop out of this list.
            if (a.name != k.name) continue;
            out += first ? " (also: " : ", ";
            out += a.alias;
            first = false;
        }
        if (!first) out += ")";
        out += '\n';
    }
    return out;
}

}  // namespace morvane
