// The virtual keyboard's own keymap: every name on its evdev code, the
// keymap compiling in xkbcommon with the keysyms the names stand for (shift
// and num lock acting as on a real keyboard), and characters beyond the
// table on spare codes, given again when all are taken.

#include "engine/keyboard_backend.hpp"
#include "engine/wayland/own_keymap.hpp"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <set>

using morvane::wayland::OwnKeymap;

namespace {

// Compiles a keymap text with xkbcommon and keeps a keyboard state on it, so a test can see what
// an application would read for a key. Members are destroyed in reverse order: the state goes
// before its keymap, the keymap before its context.
struct Compiled {
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> ctx{xkb_context_new(XKB_CONTEXT_NO_FLAGS),
                                                                   &xkb_context_unref};
    // Starts empty because the text is compiled in the constructor body; a null pointer never
    // reaches the unref function.
    std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap{nullptr, &xkb_keymap_unref};
    std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state{nullptr, &xkb_state_unref};

    explicit Compiled(const std::string& text) {
        keymap.reset(xkb_keymap_new_from_string(ctx.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                XKB_KEYMAP_COMPILE_NO_FLAGS));
        // xkbcommon returns null for a text it cannot compile, and then the state stays null too.
        // Tests must check keymap before calling read(), which uses the state unconditionally.
        if (keymap) state.reset(xkb_state_new(keymap.get()));
    }
    // The keysym an application reads for `evdev`, with `held` down first.
    xkb_keysym_t read(std::uint32_t evdev, std::initializer_list<std::uint32_t> held = {}) {
        // XKB keycodes are evdev codes plus 8, so KEY_A, 30, is looked up as 38. The held keys are
        // pressed first because the level of the key read depends on the modifiers then in force.
        for (auto h : held) xkb_state_update_key(state.get(), h + 8, XKB_KEY_DOWN);
        const xkb_keysym_t sym = xkb_state_key_get_one_sym(state.get(), evdev + 8);
        // Releasing the same keys leaves no modifier down for the next read on this state. A lock
        // key passed as held would still leave its lock on.
        for (auto h : held) xkb_state_update_key(state.get(), h + 8, XKB_KEY_UP);
        return sym;
    }
};

TEST(OwnKeymap, NamesSitOnTheirEvdevCodesAndReadAsTheirKeysyms) {
    struct Case {
        const char* name;
        std::uint32_t evdev;
        xkb_keysym_t keysym;
    };
    // The case of a name does not act as shift: "M" is expected to read as a lower-case m, and
    // "F12" is found just as "f1" is. Keysyms are those with no modifier or lock on.
    const Case cases[] = {
        {"a", KEY_A, XKB_KEY_a},
        {"M", KEY_M, XKB_KEY_m},
        {"0", KEY_0, XKB_KEY_0},
        {"f1", KEY_F1, XKB_KEY_F1},
        {"F12", KEY_F12, XKB_KEY_F12},
        {"f13", KEY_F13, XKB_KEY_F13},
        {"f24", KEY_F24, XKB_KEY_F24},
        {"esc", KEY_ESC, XKB_KEY_Escape},
        {"enter", KEY_ENTER, XKB_KEY_Return},
        {"num enter", KEY_KPENTER, XKB_KEY_KP_Enter},
        {"space", KEY_SPACE, XKB_KEY_space},
        {"backspace", KEY_BACKSPACE, XKB_KEY_BackSpace},
        {"insert", KEY_INSERT, XKB_KEY_Insert},
        {"delete", KEY_DELETE, XKB_KEY_Delete},
        {"home", KEY_HOME, XKB_KEY_Home},
        {"end", KEY_END, XKB_KEY_End},
        {"pgup", KEY_PAGEUP, XKB_KEY_Prior},
        {"page down", KEY_PAGEDOWN, XKB_KEY_Next},
        {"up", KEY_UP, XKB_KEY_Up},
        {"down", KEY_DOWN, XKB_KEY_Down},
        {"left", KEY_LEFT, XKB_KEY_Left},
        {"right", KEY_RIGHT, XKB_KEY_Right},
        {"shift", KEY_LEFTSHIFT, XKB_KEY_Shift_L},
        {"right shift", KEY_RIGHTSHIFT, XKB_KEY_Shift_R},
        {"ctrl", KEY_LEFTCTRL, XKB_KEY_Control_L},
        {"right ctrl", KEY_RIGHTCTRL, XKB_KEY_Control_R},
        {"alt", KEY_LEFTALT, XKB_KEY_Alt_L},
        {"altgr", KEY_RIGHTALT, XKB_KEY_Alt_R},
        {"win", KEY_LEFTMETA, XKB_KEY_Super_L},
        {"right win", KEY_RIGHTMETA, XKB_KEY_Super_R},
        {"menu", KEY_COMPOSE, XKB_KEY_Menu},
        {"caps lock", KEY_CAPSLOCK, XKB_KEY_Caps_Lock},
        {"num lock", KEY_NUMLOCK, XKB_KEY_Num_Lock},
        {"scroll lock", KEY_SCROLLLOCK, XKB_KEY_Scroll_Lock},
        {"print screen", KEY_SYSRQ, XKB_KEY_Print},
        {"pause", KEY_PAUSE, XKB_KEY_Pause},
        {"num /", KEY_KPSLASH, XKB_KEY_KP_Divide},
        {"num *", KEY_KPASTERISK, XKB_KEY_KP_Multiply},
        {"num -", KEY_KPMINUS, XKB_KEY_KP_Subtract},
        {"num +", KEY_KPPLUS, XKB_KEY_KP_Add},
        {"num 4", KEY_KP4, XKB_KEY_KP_Left},  // num lock off
        {"num .", KEY_KPDOT, XKB_KEY_KP_Delete},
        {"`", KEY_GRAVE, XKB_KEY_grave},
        {"minus", KEY_MINUS, XKB_KEY_minus},
        {"=", KEY_EQUAL, XKB_KEY_equal},
        {"[", KEY_LEFTBRACE, XKB_KEY_bracketleft},
        {"]", KEY_RIGHTBRACE, XKB_KEY_bracketright},
        {"backslash", KEY_BACKSLASH, XKB_KEY_backslash},
        {";", KEY_SEMICOLON, XKB_KEY_semicolon},
        {"'", KEY_APOSTROPHE, XKB_KEY_apostrophe},
        {",", KEY_COMMA, XKB_KEY_comma},
        {".", KEY_DOT, XKB_KEY_period},
        {"/", KEY_SLASH, XKB_KEY_slash},
    };
    // The keymap is compiled once, before any name is placed. That holds for the whole loop only
    // because placing a table name must leave keymap_changed false.
    OwnKeymap map;
    Compiled compiled(map.text());
    // A fatal check, since read() would otherwise run on a null state; the text is printed to show
    // what failed to compile.
    ASSERT_TRUE(compiled.keymap) << map.text();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The static lookup and place() must agree on the code, whichever way a caller asks.
        EXPECT_EQ(OwnKeymap::named_key_code(c.name), c.evdev);
        const auto placed = map.place(c.name);
        EXPECT_EQ(placed.code, c.evdev);
        EXPECT_FALSE(placed.keymap_changed);
        EXPECT_EQ(compiled.read(c.evdev), c.keysym);
    }
}

TEST(OwnKeymap, ModifiersActAsOnARealKeyboard) {
    // The temporary map lives until the end of this statement, which is enough: the text is needed
    // only while the constructor compiles it.
    Compiled k(OwnKeymap().text());
    ASSERT_TRUE(k.keymap);
    EXPECT_EQ(k.read(KEY_X, {KEY_LEFTSHIFT}), XKB_KEY_X);
    EXPECT_EQ(k.read(KEY_X, {KEY_RIGHTSHIFT}), XKB_KEY_X);
    EXPECT_EQ(k.read(KEY_1, {KEY_LEFTSHIFT}), XKB_KEY_exclam);
    EXPECT_EQ(k.read(KEY_SLASH, {KEY_LEFTSHIFT}), XKB_KEY_question);
    // Read after the shifted ones, this also shows that no shift was left down.
    EXPECT_EQ(k.read(KEY_X), XKB_KEY_x);
    // Num lock on: the keypad's digits.
    xkb_state_update_key(k.state.get(), KEY_NUMLOCK + 8, XKB_KEY_DOWN);
    // The lock outlasts the release, so KEY_KP4 now gives KP_4 where it gave KP_Left before. Num
    // lock stays on in this state for the rest of the test.
    xkb_state_update_key(k.state.get(), KEY_NUMLOCK + 8, XKB_KEY_UP);
    EXPECT_EQ(k.read(KEY_KP4), XKB_KEY_KP_4);
    // Each modifier key sets its modifier.
    struct Mod {
        std::uint32_t evdev;
        const char* name;
    };
    // Looking only at depressed modifiers, those of keys physically down, keeps the num lock left
    // on above out of the result.
    for (const Mod m : {Mod{KEY_LEFTCTRL, XKB_MOD_NAME_CTRL}, Mod{KEY_RIGHTCTRL, XKB_MOD_NAME_CTRL},
                        Mod{KEY_LEFTALT, XKB_MOD_NAME_ALT}, Mod{KEY_LEFTMETA, XKB_MOD_NAME_LOGO},
                        Mod{KEY_LEFTSHIFT, XKB_MOD_NAME_SHIFT}}) {
        SCOPED_TRACE(m.name);
        xkb_state_update_key(k.state.get(), m.evdev + 8, XKB_KEY_DOWN);
        // Compared with 1 rather than taken as true, because xkbcommon answers -1 for a modifier
        // name the keymap lacks.
        EXPECT_EQ(xkb_state_mod_name_is_active(k.state.get(), m.name, XKB_STATE_MODS_DEPRESSED), 1);
        xkb_state_update_key(k.state.get(), m.evdev + 8, XKB_KEY_UP);
        EXPECT_EQ(xkb_state_mod_name_is_active(k.state.get(), m.name, XKB_STATE_MODS_DEPRESSED), 0);
    }
}

TEST(OwnKeymap, CharactersGetSpareCodesWithTheirKeysyms) {
    struct Char {
        const char* text;
        xkb_keysym_t keysym, shifted;
    };
    // A character without another case repeats its keysym under shift. The emoji has no named
    // keysym and uses the Unicode form, 0x01000000 plus the code point: U+1F600 gives 0x0101f600.
    // The exclamation mark gets a spare code although shift and 1 already produce it.
    const Char chars[] = {{"é", XKB_KEY_eacute, XKB_KEY_Eacute},
                          {"!", XKB_KEY_exclam, XKB_KEY_exclam},
                          {"€", XKB_KEY_EuroSign, XKB_KEY_EuroSign},
                          {"ж", XKB_KEY_Cyrillic_zhe, XKB_KEY_Cyrillic_ZHE},
                          {"😀", 0x0101f600, 0x0101f600}};
    OwnKeymap map;
    std::set<std::uint32_t> codes;
    for (const Char& c : chars) {
        SCOPED_TRACE(c.text);
        const auto placed = map.place(c.text);
        EXPECT_TRUE(placed.keymap_changed);
        EXPECT_GE(placed.code, OwnKeymap::kFirstSpare);
        EXPECT_LE(placed.code, OwnKeymap::kLastSpare);
        // insert() reports false for a code already in the set, so two characters sharing one code
        // fail here.
        EXPECT_TRUE(codes.insert(placed.code).second) << "code given twice";
        // Asked again: the same code, the keymap as it is.
        const auto again = map.place(c.text);
        EXPECT_EQ(again.code, placed.code);
        EXPECT_FALSE(again.keymap_changed);
    }
    // Compiled only after all the characters are placed, as each placement changed the keymap and
    // an earlier compilation would lack the later ones.
    Compiled compiled(map.text());
    ASSERT_TRUE(compiled.keymap) << map.text();
    for (const Char& c : chars) {
        SCOPED_TRACE(c.text);
        // Already placed, so this only looks the code up and the compiled keymap still matches.
        const std::uint32_t code = map.place(c.text).code;
        EXPECT_EQ(compiled.read(code), c.keysym);
        EXPECT_EQ(compiled.read(code, {KEY_LEFTSHIFT}), c.shifted);
        // Eight bytes hold the longest case here, the emoji's four bytes of UTF-8, with its
        // terminating null.
        char utf8[8] = {};
        xkb_state_key_get_utf8(compiled.state.get(), code + 8, utf8, sizeof utf8);
        EXPECT_STREQ(utf8, c.text);
    }
    // Every code stays readable by X11 clients (keycodes up to 255).
    EXPECT_LE(OwnKeymap::kLastSpare + 8, 255u);
}

TEST(OwnKeymap, SpareCodesAreGivenAgainOldestFirstButNeverWhileHeld) {
    OwnKeymap map;
    // Both ends of the range are spare codes, hence the one added.
    const std::uint32_t spares = OwnKeymap::kLastSpare - OwnKeymap::kFirstSpare + 1;
    std::vector<std::uint32_t> codes;
    // Cyrillic, Greek and more: characters no table key has.
    for (std::uint32_t i = 0; i < spares; ++i) {
        // Each code point is encoded by hand as two bytes of UTF-8: 0x0430 gives 0xD0 0xB0. Two
        // bytes suffice up to 0x07FF, well beyond what the spare codes can reach with keycodes
        // capped at 255.
        const char32_t cp = 0x0430 + i;  // а, б, в ...
        std::string s;
        s += char(0xC0 | (cp >> 6));
        s += char(0x80 | (cp & 0x3F));
        codes.push_back(map.place(s).code);
    }
    // While free codes remain, none may be given twice; after this loop all are taken.
    EXPECT_EQ(std::set<std::uint32_t>(codes.begin(), codes.end()).size(), spares);
    // The first one is held: the next character takes the second's code.
    const auto held = [&](std::uint32_t c) { return c == codes[0]; };
    // Omega, U+03C9, lies below the range placed above, so it needs a code of its own. The oldest,
    // codes[0], is held and passed over, and codes[1] is taken from "б".
    const auto next = map.place("ω", held);
    EXPECT_TRUE(next.keymap_changed);
    EXPECT_EQ(next.code, codes[1]);
    EXPECT_EQ(map.keysym_of(next.code), XKB_KEY_Greek_omega);
    // The character that lost its code gets a new one when asked again.
    EXPECT_TRUE(map.place("б").keymap_changed);
    // The text must still compile once characters have been replaced, not just after the first
    // filling.
    Compiled compiled(map.text());
    EXPECT_TRUE(compiled.keymap);
    // All held: the error says so, and nothing changes.
    const std::string before = map.text();
    try {
        // With every code reported held, place() has to throw; if it returned, FAIL() would end
        // the test.
        map.place("ψ", [](std::uint32_t) { return true; });
        FAIL() << "a held code was given again";
    } catch (const morvane::KeyboardError& e) {
        EXPECT_NE(std::string(e.what()).find("held down"), std::string::npos) << e.what();
    }
    // A refused placement must leave the keymap as it was, so a caller can carry on with the one
    // it has.
    EXPECT_EQ(map.text(), before);
}

TEST(OwnKeymap, UnknownNamesAreRefused) {
    OwnKeymap map;
    // Near misses as well as nonsense: "f25" is one past the last function key tested above, "ab"
    // is two characters rather than one, and "\x01" is a single control character.
    for (const char* name : {"no such key", "", "f25", "\x01", "ab"}) {
        SCOPED_TRACE(name);
        // The lookup reports an unknown name by an empty optional, while place() throws for the
        // same name.
        EXPECT_EQ(OwnKeymap::named_key_code(name), std::nullopt);
        try {
            map.place(name);
            FAIL() << "placed";
        } catch (const morvane::KeyboardError& e) {
            // The whole message is compared, so the name must be quoted exactly as it was given.
            EXPECT_EQ(std::string(e.what()), "Unknown key name: '" + std::string(name) + "'");
        }
    }
}

}  // namespace
