/*
 * Keeps a keymap as a table from evdev code to keysyms by level, gives out codes in it and prints
 * it as xkb text. The constructor fills in the fixed keys from key_table(). place() looks for a
 * name among these first, then among characters that already have a code, and only then gives a
 * spare code away, which rewrites that code's keysyms. text() prints the table as it stands at the
 * call, so a character newly placed is typed correctly only through a text made after its place().
 */
#include "engine/wayland/own_keymap.hpp"

#include "engine/key_names.hpp"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>

namespace morvane::wayland {
namespace {

// Our table gives each key's set-1 scan code, which for the keys of the main
// block and the keypad is also its evdev code; the E0 keys and F13 on differ.
std::uint32_t evdev_code(const KeyInfo& k) {
    switch (k.x11_keysym) {
    case 0xff13: return 119;  // pause
    case 0xff61: return 99;   // print screen (sysrq)
    case 0xffe4: return 97;   // right ctrl
    case 0xffea: return 100;  // right alt
    case 0xff63: return 110;  // insert
    case 0xffff: return 111;  // delete
    case 0xff50: return 102;  // home
    case 0xff57: return 107;  // end
    case 0xff55: return 104;  // page up
    case 0xff56: return 109;  // page down
    case 0xff52: return 103;  // up
    case 0xff54: return 108;  // down
    case 0xff51: return 105;  // left
    case 0xff53: return 106;  // right
    case 0xffeb: return 125;  // left win
    case 0xffec: return 126;  // right win
    case 0xff67: return 127;  // menu (compose)
    case 0xffaf: return 98;   // num /
    case 0xff8d: return 96;   // num enter
    case 0xff7f: return 69;   // num lock
    default: break;
    }
    // The keysyms of F13 to F24 run without a gap, as do their evdev codes: 0xffca gives 183 and
    // 0xffd5 gives 183 + 11 = 194, one below kFirstSpare.
    if (k.x11_keysym >= 0xffca && k.x11_keysym <= 0xffd5) return 183 + (k.x11_keysym - 0xffca);  // F13..F24
    return k.win_scan;
}

// Gives the modifier that text() lists the key under in a modifier_map line, or nullptr for an
// ordinary key. Without that line a press of Shift would not select the second level of other
// keys. Right Alt is plain Mod1 here, as the left one is, so it opens no third level.
const char* modifier_of(std::uint32_t keysym) {
    switch (keysym) {
    case XKB_KEY_Shift_L:
    case XKB_KEY_Shift_R: return "Shift";
    case XKB_KEY_Control_L:
    case XKB_KEY_Control_R: return "Control";
    case XKB_KEY_Alt_L:
    case XKB_KEY_Alt_R: return "Mod1";
    case XKB_KEY_Super_L:
    case XKB_KEY_Super_R: return "Mod4";
    case XKB_KEY_Caps_Lock: return "Lock";
    case XKB_KEY_Num_Lock: return "Mod2";
    default: return nullptr;
    }
}

// The second level of a key of our table, as on a US keyboard: the
// shifted character, or on the keypad the key's meaning with num lock off
// first (XKB's KEYPAD type puts the digit on the num-lock level).
std::vector<std::uint32_t> levels_of(const KeyInfo& k) {
    static constexpr std::pair<char32_t, std::uint32_t> kShifted[] = {
        {U'`', XKB_KEY_asciitilde}, {U'1', XKB_KEY_exclam},     {U'2', XKB_KEY_at},        {U'3', XKB_KEY_numbersign},
        {U'4', XKB_KEY_dollar},     {U'5', XKB_KEY_percent},    {U'6', XKB_KEY_asciicircum}, {U'7', XKB_KEY_ampersand},
        {U'8', XKB_KEY_asterisk},   {U'9', XKB_KEY_parenleft},  {U'0', XKB_KEY_parenright}, {U'-', XKB_KEY_underscore},
        {U'=', XKB_KEY_plus},       {U'[', XKB_KEY_braceleft},  {U']', XKB_KEY_braceright}, {U'\\', XKB_KEY_bar},
        {U';', XKB_KEY_colon},      {U'\'', XKB_KEY_quotedbl}, {U',', XKB_KEY_less},       {U'.', XKB_KEY_greater},
        {U'/', XKB_KEY_question}};
    static constexpr std::pair<std::uint32_t, std::uint32_t> kKeypad[] = {
        {XKB_KEY_KP_0, XKB_KEY_KP_Insert}, {XKB_KEY_KP_1, XKB_KEY_KP_End},   {XKB_KEY_KP_2, XKB_KEY_KP_Down},
        {XKB_KEY_KP_3, XKB_KEY_KP_Next},   {XKB_KEY_KP_4, XKB_KEY_KP_Left},  {XKB_KEY_KP_5, XKB_KEY_KP_Begin},
        {XKB_KEY_KP_6, XKB_KEY_KP_Right},  {XKB_KEY_KP_7, XKB_KEY_KP_Home},  {XKB_KEY_KP_8, XKB_KEY_KP_Up},
        {XKB_KEY_KP_9, XKB_KEY_KP_Prior},  {XKB_KEY_KP_Decimal, XKB_KEY_KP_Delete}};
    // The digit goes second: KP_7 becomes {KP_Home, KP_7}. The front of the list, which
    // keysym_of() reports, is therefore the motion and not the digit.
    for (const auto& [digit, motion] : kKeypad)
        if (k.x11_keysym == digit) return {motion, digit};
    for (const auto& [ch, shifted] : kShifted)
        if (k.character == ch) return {k.x11_keysym, shifted};
    // Letters come this far: a becomes {a, A}. A key whose keysym has no upper case, such as F5,
    // keeps one level and gives the same keysym with shift held.
    const std::uint32_t upper = xkb_keysym_to_upper(k.x11_keysym);
    if (upper != k.x11_keysym) return {k.x11_keysym, upper};
    return {k.x11_keysym};
}

// The same name must stand in the keycodes, symbols and modifier_map parts, so all three take it
// from here. Evdev 30 gives <I38>; the highest spare, 247, gives <I255>, which still fits the four
// characters XKB allows.
std::string key_name(std::uint32_t code) { return "<I" + std::to_string(code + 8) + ">"; }

}  // namespace

// emplace keeps what is there: if two entries of the table share a code, the first one's keysyms
// stay.
OwnKeymap::OwnKeymap() {
    for (const KeyInfo& k : key_table()) _keysyms.emplace(evdev_code(k), levels_of(k));
}

std::optional<std::uint32_t> OwnKeymap::named_key_code(std::string_view name) {
    if (const KeyInfo* k = find_key(name)) return evdev_code(*k);
    return std::nullopt;
}

OwnKeymap::Placed OwnKeymap::place(std::string_view name, const std::function<bool(std::uint32_t)>& in_use) {
    if (const auto code = named_key_code(name)) return {*code, false};
    const auto cp = single_character(name);
    if (!cp) throw unknown_key_error(name);
    // A character found here keeps its place in _spare_order, so the age that decides reuse counts
    // from when the code was given, not from its last use.
    if (const auto it = _characters.find(*cp); it != _characters.end()) return {it->second, false};

    const std::uint32_t keysym = xkb_utf32_to_keysym(*cp);
    // This check and the throw below for held codes come before any change, so a failed place()
    // leaves the keymap as it was.
    if (keysym == XKB_KEY_NoSymbol) throw unmapped_key_error(name);
    std::uint32_t code = 0;
    const std::uint32_t spares = kLastSpare - kFirstSpare + 1;
    // While spares remain, the length of the list is also the index of the next free one: the
    // first character gets 195, the second 196, and the 53rd gets 247. Reuse takes one code out
    // and puts it back at the end, so the length then stays at 53.
    if (_spare_order.size() < spares) {
        code = kFirstSpare + std::uint32_t(_spare_order.size());
    } else {
        // Every spare code is given out: take back the oldest one not held.
        const auto it = std::find_if(_spare_order.begin(), _spare_order.end(),
                                     [&](std::uint32_t c) { return !in_use || !in_use(c); });
        if (it == _spare_order.end())
            throw KeyboardError("Key '" + std::string(name) + "' cannot be pressed: " + std::to_string(spares) +
                                " other characters are held down");
        code = *it;
        _spare_order.erase(it);
        // The former character must forget its code, or a later place() would find it above and
        // return a code that now types something else.
        std::erase_if(_characters, [&](const auto& entry) { return entry.second == code; });
    }
    _spare_order.push_back(code);
    _characters.emplace(*cp, code);
    const std::uint32_t upper = xkb_keysym_to_upper(keysym);
    // Assigned, not emplaced, since a reused code still has the former character's keysyms. Shift
    // works here too: é is stored as {é, É}.
    _keysyms[code] = upper != keysym ? std::vector<std::uint32_t>{keysym, upper} : std::vector<std::uint32_t>{keysym};
    return {code, true};
}

std::uint32_t OwnKeymap::keysym_of(std::uint32_t code) const {
    const auto it = _keysyms.find(code);
    return it == _keysyms.end() || it->second.empty() ? 0 : it->second.front();
}

std::string OwnKeymap::text() const {
    std::string codes, symbols;
    std::map<std::string, std::string> modifiers;
    char sym_name[64];
    for (const auto& [code, levels] : _keysyms) {
        const std::string name = key_name(code);
        codes += "    " + name + " = " + std::to_string(code + 8) + ";\n";
        std::string syms;
        for (const std::uint32_t keysym : levels) {
            // A keysym without a name is left out and the later levels move up; a key with none
            // left gets a keycode but no symbols line.
            if (xkb_keysym_get_name(keysym, sym_name, sizeof sym_name) <= 0) continue;
            syms += (syms.empty() ? "" : ", ") + std::string(sym_name);
        }
        if (syms.empty()) continue;
        symbols.append("    key ").append(name).append(" { [ ").append(syms).append(" ] };\n");
        // Collected by modifier and printed after the keys, so both shift keys end up in one line:
        // modifier_map Shift { <I50>, <I62> };
        if (const char* mod = modifier_of(levels.front())) {
            std::string& list = modifiers[mod];
            list += (list.empty() ? "" : ", ") + name;
        }
    }
    for (const auto& [mod, keys] : modifiers)
        symbols.append("    modifier_map ").append(mod).append(" { ").append(keys).append(" };\n");
    // The maximum of 255 is kLastSpare + 8, so the two must change together. No key states its
    // type: xkbcommon picks one from the keysyms, so a and A react to caps lock, 1 and ! only to
    // shift, and keypad pairs to num lock.
    return "xkb_keymap {\n"
           "  xkb_keycodes \"morvane\" {\n    minimum = 8;\n    maximum = 255;\n" + codes + "  };\n"
           "  xkb_types \"morvane\" { include \"complete\" };\n"
           "  xkb_compat \"morvane\" { include \"complete\" };\n"
           "  xkb_symbols \"morvane\" {\n" + symbols + "  };\n"
           "};\n";
}

}  // namespace morvane::wayland
