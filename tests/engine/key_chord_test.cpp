// Key combinations taken apart, and the check of a key list before a run:
// which keys a keyboard cannot press, and the one line that says so.

#include "engine/key_chord.hpp"
#include "support/fake_keyboard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using morvane::chord_keys;
using morvane::KeyboardError;
using morvane::UnpressableKey;

namespace {

using Keys = std::vector<std::string>;

TEST(KeyChord, TakesCombinationsApart) {
    struct Case {
        const char* text;
        Keys keys;
    };
    const Case cases[] = {
        // Single keys stay whole, also those whose name is or ends with '+'.
        {"e", {"e"}},
        {"f12", {"f12"}},
        {"num +", {"num +"}},
        {"numpad +", {"numpad +"}},
        {"+", {"+"}},
        {"\xC3\xA9", {"\xC3\xA9"}},
        // A single name nobody knows is the keyboard's to reject.
        {"foo", {"foo"}},
        {"+a", {"+a"}},
        {"ctrl+c", {"ctrl", "c"}},
        {"shift+a", {"shift", "a"}},
        {"ctrl+shift+esc", {"ctrl", "shift", "esc"}},
        {"alt+tab", {"alt", "tab"}},
        {"win+d", {"win", "d"}},
        {"left ctrl+f5", {"left ctrl", "f5"}},
        {"altgr+e", {"altgr", "e"}},
        {"ctrl+num +", {"ctrl", "num +"}},
        {"ctrl+shift+numpad +", {"ctrl", "shift", "numpad +"}},
        {"ctrl++", {"ctrl", "+"}},
        {"ctrl+\xC3\xA9", {"ctrl", "\xC3\xA9"}},
        // Case is the keyboard's to ignore; blanks around the parts go.
        {"CTRL+C", {"CTRL", "C"}},
        {"Control + Page Up", {"Control", "Page Up"}},
        {" ctrl + num + ", {"ctrl", "num +"}},
        // The last key may be a modifier itself.
        {"ctrl+shift", {"ctrl", "shift"}},
        // The last key is the keyboard's to judge.
        {"ctrl+foo", {"ctrl", "foo"}},
    };
    for (const Case& c : cases) EXPECT_EQ(chord_keys(c.text), c.keys) << c.text;
}

TEST(KeyChord, WhatIsNoCombinationFailsWithWhy) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"ctrl+", "Key combination 'ctrl+' has an empty part: join the keys with '+', as in ctrl+c"},
        {"ctrl+ ", "Key combination 'ctrl+ ' has an empty part: join the keys with '+', as in ctrl+c"},
        {"a+b", "Key combination 'a+b': 'a' is not a modifier (only shift, ctrl, alt and win go before the last key)"},
        {"f5+ctrl",
         "Key combination 'f5+ctrl': 'f5' is not a modifier (only shift, ctrl, alt and win go before the last key)"},
        {"ctrl+foo+c",
         "Key combination 'ctrl+foo+c': 'foo' is not a modifier (only shift, ctrl, alt and win go before the last key)"},
        {"ctrl+ctrl+c", "Key combination 'ctrl+ctrl+c' has 'ctrl' twice"},
        {"ctrl+control+c", "Key combination 'ctrl+control+c' has 'control' twice"},
        {"shift+shift", "Key combination 'shift+shift' has 'shift' twice"},
    };
    for (const Case& c : cases) {
        try {
            const Keys keys = chord_keys(c.text);
            ADD_FAILURE() << c.text << " gave " << ::testing::PrintToString(keys);
        } catch (const KeyboardError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(KeyChord, ModifiersAreShiftCtrlAltAndWinOfEitherSide) {
    for (const char* m : {"shift", "Left Shift", "rshift", "ctrl", "control", "right ctrl", "alt", "altgr", "lalt",
                          "win", "super", "right win"})
        EXPECT_TRUE(morvane::is_modifier_name(m)) << m;
    for (const char* other : {"a", "caps lock", "menu", "num lock", "f1", "", "ctrl+c"})
        EXPECT_FALSE(morvane::is_modifier_name(other)) << other;
}

// A keyboard that keeps the backends' own check of names.
class NamesOnly final : public morvane::testing::FakeKeyboard {
public:
    void check_key(const std::string& key) override { KeyboardBackend::check_key(key); }
};

TEST(KeyChord, UnpressableKeysAreNamedOnceEachWithTheReason) {
    const Keys list = {"e",   "ctrl+c", "zz", "ctrl+shift+zz", "a+b", "ctrl+", "e", "zz", "\xC3\xA9",
                       "foo", "ctrl+num +"};
    morvane::testing::FakeKeyboard fake;
    fake.reject("zz");
    const std::string not_modifier =
        "Key combination 'a+b': 'a' is not a modifier (only shift, ctrl, alt and win go before the last key)";
    const std::string empty = "Key combination 'ctrl+' has an empty part: join the keys with '+', as in ctrl+c";
    EXPECT_EQ(morvane::unpressable_keys(fake, list),
              (std::vector<UnpressableKey>{{"zz", "Unknown key name: 'zz'"},
                                           {"ctrl+shift+zz", "Unknown key name: 'zz'"},
                                           {"a+b", not_modifier},
                                           {"ctrl+", empty}}));
    // Nothing was sent to find out.
    EXPECT_TRUE(fake.calls().empty());

    // The backends' own check knows the names, not what a fake rejects.
    NamesOnly names;
    EXPECT_EQ(morvane::unpressable_keys(names, list),
              (std::vector<UnpressableKey>{{"zz", "Unknown key name: 'zz'"},
                                           {"ctrl+shift+zz", "Unknown key name: 'zz'"},
                                           {"a+b", not_modifier},
                                           {"ctrl+", empty},
                                           {"foo", "Unknown key name: 'foo'"}}));
    EXPECT_TRUE(morvane::unpressable_keys(names, {"e", "ctrl+c", "num +"}).empty());
}

TEST(KeyChord, OneWarningLineNamesThemAll) {
    EXPECT_EQ(morvane::unpressable_warning({}), "");
    EXPECT_EQ(morvane::unpressable_warning({{"foo", "Unknown key name: 'foo'"},
                                            {"\xC3\xA9", "Key '\xC3\xA9' is not on the current keyboard layout"}}),
              "Cannot be pressed here: 'foo' (Unknown key name: 'foo'); '\xC3\xA9' (Key '\xC3\xA9' is not on the "
              "current keyboard layout)");
}

// The state of a combination, by default: down when every key is, and every
// key asked, so that one the keyboard rejects fails at once.
TEST(KeyChord, CombinationIsDownWhenAllItsKeysAre) {
    morvane::testing::FakeKeyboard kb;
    const Keys chord = {"ctrl", "shift", "f12"};
    EXPECT_FALSE(kb.is_chord_down(chord));
    kb.set_down("f12", true);
    kb.set_down("ctrl", true);
    EXPECT_FALSE(kb.is_chord_down(chord));
    kb.set_down("shift", true);
    EXPECT_TRUE(kb.is_chord_down(chord));
    EXPECT_TRUE(kb.is_chord_down({"f12"}));
    kb.reject("zz");
    kb.set_down("ctrl", false);
    EXPECT_THROW(kb.is_chord_down({"ctrl", "zz"}), KeyboardError);
}

}  // namespace
