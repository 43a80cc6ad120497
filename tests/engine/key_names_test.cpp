// The key-name table: the promised vocabulary, consistent entries, and the
// lookup rules both backends rely on.

#include "engine/key_names.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>

using morvane::find_key;
using morvane::key_aliases;
using morvane::key_table;
using morvane::single_character;

namespace {

// Builds the promised names and looks each one up. The entry found must carry the same spelling,
// so a name that is merely an alias of another fails here even though find_key knows it.
TEST(KeyNames, CoverTheVocabulary) {
    std::vector<std::string> names = {
        "space", "enter", "tab", "esc", "backspace", "insert", "delete", "home", "end", "page up", "page down",
        "up", "down", "left", "right", "shift", "left shift", "right shift", "ctrl", "left ctrl", "right ctrl",
        "alt", "left alt", "right alt", "win", "left win", "right win", "caps lock", "num lock", "scroll lock",
        "print screen", "pause", "menu", "num +", "num -", "num *", "num /", "num .", "num enter",
        "`", "-", "=", "[", "]", "\\", ";", "'", ",", ".", "/"};
    for (char c = 'a'; c <= 'z'; ++c) names.emplace_back(1, c);
    // Each digit gives two names, so '7' adds both "7" and "num 7": the main row and the number
    // pad are separate entries.
    for (char c = '0'; c <= '9'; ++c) names.emplace_back(1, c), names.push_back(std::string("num ") + c);
    for (int i = 1; i <= 24; ++i) names.push_back("f" + std::to_string(i));
    for (const auto& n : names) {
        const auto* k = find_key(n);
        // ASSERT rather than EXPECT, since the next line reads through the pointer; the first
        // missing name ends the test.
        ASSERT_NE(k, nullptr) << n;
        EXPECT_EQ(k->name, n);
    }
}

// The name of the entry found is the canonical one, whatever was asked: "pgdn" must lead to the
// entry called "page down", and "A" to "a".
TEST(KeyNames, LookupIgnoresCaseAndKnowsTheAliases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"F12", "f12"},         {"Page Up", "page up"}, {"ESCAPE", "esc"},       {"return", "enter"},
        {"pgdn", "page down"},  {"control", "ctrl"},    {"AltGr", "right alt"},  {"numpad 7", "num 7"},
        {"A", "a"},             {"comma", ","},         {"super", "win"},        {"del", "delete"},
    };
    for (const auto& [in, want] : cases) {
        const auto* k = find_key(in);
        ASSERT_NE(k, nullptr) << in;
        EXPECT_EQ(k->name, want) << in;
    }
    // Near misses. "f0" and "f25" lie just outside f1 to f24, and the doubled and leading blanks
    // show that a lookup neither collapses nor trims blanks.
    for (const char* unknown : {"", "foo", "f25", "f0", "page  up", " a", "num 10", "\xC3\xA9"})
        EXPECT_EQ(find_key(unknown), nullptr) << unknown;
    EXPECT_STREQ(morvane::unknown_key_error("foo").what(), "Unknown key name: 'foo'");
}

TEST(KeyNames, TableIsConsistent) {
    std::set<std::string_view> canonical;
    for (const auto& k : key_table()) {
        // insert() reports false in .second when the name is already in the set, which is how a
        // duplicate shows.
        EXPECT_TRUE(canonical.insert(k.name).second) << "duplicate name " << k.name;
        for (char c : k.name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << k.name;
        EXPECT_NE(k.x11_keysym, 0u) << k.name;
        EXPECT_NE(k.win_vk, 0u) << k.name;
        EXPECT_NE(k.win_scan, 0u) << k.name;
    }
    std::set<std::string_view> aliases;
    for (const auto& a : key_aliases()) {
        EXPECT_TRUE(aliases.insert(a.alias).second) << "duplicate alias " << a.alias;
        EXPECT_EQ(canonical.count(a.alias), 0u) << "alias shadows a name: " << a.alias;
        // The target must be a canonical name. As the line before keeps aliases out of that set,
        // an alias cannot point to another alias.
        EXPECT_EQ(canonical.count(a.name), 1u) << "alias of nothing: " << a.alias;
    }
    // Apart from the generic modifiers (which share a side's codes), no two
    // names send the same key: a copy-and-paste slip in the table shows here.
    const std::set<std::string_view> generic = {"shift", "ctrl", "alt", "win"};
    // The extended flag is part of the key here, because one scan code with and without it means
    // two different keys.
    std::map<std::pair<unsigned, bool>, std::string_view> scans;
    std::map<unsigned, std::string_view> keysyms;
    std::map<unsigned, std::string_view> vks;
    for (const auto& k : key_table()) {
        if (generic.count(k.name)) continue;
        // emplace leaves an existing entry alone and returns an iterator to it, so on a clash the
        // message can name both keys.
        const auto s = scans.emplace(std::make_pair(k.win_scan, k.win_extended), k.name);
        EXPECT_TRUE(s.second) << k.name << " and " << s.first->second << " share a scan code";
        const auto x = keysyms.emplace(k.x11_keysym, k.name);
        EXPECT_TRUE(x.second) << k.name << " and " << x.first->second << " share a keysym";
        // Enter and num enter are both VK_RETURN; Windows tells them apart
        // by the extended flag.
        if (k.name == "num enter") continue;
        // Checked last, so that the skip for num enter above spares it this check alone; its scan
        // code and keysym have been compared by then.
        const auto v = vks.emplace(k.win_vk, k.name);
        EXPECT_TRUE(v.second) << k.name << " and " << v.first->second << " share a virtual key";
    }
    // Character keys carry the character they type, and it is their keysym.
    for (const auto& k : key_table()) {
        // A character of 0 marks a key that carries none. With keysyms unique above, two entries
        // outside the generic modifiers cannot carry the same character.
        if (k.character == 0) continue;
        EXPECT_EQ(k.x11_keysym, static_cast<std::uint32_t>(k.character)) << k.name;
    }
}

// The accepted texts are one code point of one to four UTF-8 bytes. For C3 A9 the payload bits
// give 0x03 * 64 + 0x29 = 0xE9.
TEST(KeyNames, SingleCharacter) {
    const std::vector<std::pair<std::string, char32_t>> chars = {
        {"a", U'a'}, {"<", U'<'}, {" ", U' '}, {"\xC3\xA9", U'\u00e9'}, {"\xE2\x82\xAC", U'\u20ac'},
        {"\xF0\x9F\x98\x80", U'\U0001F600'}};
    for (const auto& [in, cp] : chars) EXPECT_EQ(single_character(in), std::optional<char32_t>(cp)) << in;
    // Control characters are refused although each is one code point. The overlong C0 A1 would
    // come out as 0x21, '!', if its length were not checked.
    const std::vector<std::string> not_one = {
        "",  "ab", "\t", "\x7f", "\xC2\x85" /* C1 control */, "\xC3" /* cut short */, "\xC3\xA9x",
        "\xC0\xA1" /* overlong */, "\xED\xA0\x80" /* surrogate */, "\xF4\x90\x80\x80" /* past U+10FFFF */, "\xFF"};
    for (const auto& in : not_one) EXPECT_EQ(single_character(in), std::nullopt) << ::testing::PrintToString(in);
}

TEST(KeyNames, DocumentationListsEveryNameWithItsAliases) {
    const std::string doc = morvane::key_names_doc();
    for (const auto& k : key_table()) EXPECT_NE(doc.find(std::string(k.name)), std::string::npos) << k.name;
    EXPECT_NE(doc.find("page up (also: pageup, pgup)\n"), std::string::npos) << doc;
    // The line breaks on both sides pin the layout: a name without aliases stands alone on its
    // line, with no "(also: ...)" after it.
    EXPECT_NE(doc.find("\nf12\n"), std::string::npos);
}

}  // namespace
