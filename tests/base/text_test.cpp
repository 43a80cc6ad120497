// The text unit: UTF-8 walking and full case mapping.

#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvane {
namespace {

// One input with both expected mappings, all as UTF-8 bytes. The strings end at the first NUL, so
// a row cannot hold one inside its text.
struct CaseRow {
    const char* in;
    const char* upper;
    const char* lower;
};

// A mapping may change the length of the text, so neither function can work byte for byte or in
// place. The two bytes of U+0149 become three in upper case (CA BC and N), and U+0130 grows from
// two to three in lower case. The mappings are also no inverses: U+1E9E lowers to sharp s, which
// uppers to SS. The title case row differs from both of its results.
TEST(TextCase, FullMappingBothWays) {
    const CaseRow rows[] = {
        {"F12", "F12", "f12"},
        {"Page Down", "PAGE DOWN", "page down"},
        {"\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},        // Été
        {"\xC3\x9F", "SS", "\xC3\x9F"},                                          // sharp s grows
        {"\xE1\xBA\x9E", "\xE1\xBA\x9E", "\xC3\x9F"},                            // capital sharp s
        {"\xC5\x89", "\xCA\xBCN", "\xC5\x89"},                                   // ŉ -> ʼN
        {"\xC7\x86", "\xC7\x84", "\xC7\x86"},                                    // ǆ -> Ǆ
        {"\xC7\x85", "\xC7\x84", "\xC7\x86"},                                    // title case ǅ
        {"\xC4\xB0", "\xC4\xB0", "i\xCC\x87"},                                   // İ lowers to two
        {"\xEF\xAC\x81", "FI", "\xEF\xAC\x81"},                                  // ﬁ ligature
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},            // Deseret, past U+FFFF
        {"123 +-/", "123 +-/", "123 +-/"},
        {"", "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(unicode_upper(r.in), r.upper);
        EXPECT_EQ(unicode_lower(r.in), r.lower);
    }
}

// Only lowering depends on the neighbours. A capital sigma becomes CF 82 when a letter comes
// before it and none follows in the word, otherwise CF 83. A lone sigma or one after a digit
// therefore takes CF 83, and so does the one before an apostrophe, because the search for a
// following letter goes on past that mark.
TEST(TextCase, GreekSigmaTakesItsFinalFormAtTheEndOfAWord) {
    const std::pair<const char*, const char*> rows[] = {
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3.", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82."},  // before punctuation
        {"\xCE\x9F\xCE\xA3 \xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82 \xCE\xBF\xCF\x82"},  // two words
        {"\xCE\x91\xCE\xA3\xCE\x91", "\xCE\xB1\xCF\x83\xCE\xB1"},                  // inside a word
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // at the start
        {"\xCE\xA3", "\xCF\x83"},                                                  // alone
        {"1\xCE\xA3", "1\xCF\x83"},                                                // after a digit
        {"\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1"},                // apostrophe looked through
    };
    for (const auto& [in, out] : rows) {
        SCOPED_TRACE(in);
        EXPECT_EQ(unicode_lower(in), out);
    }
}

// Each end is judged by itself: in "a\xC3" the first character is good although the last is
// broken. The size counts bytes, not characters.
TEST(TextUtf8, CharactersAtEitherEnd) {
    struct Row {
        std::string text;
        std::optional<Utf8Char> first, last;
    };
    const Row rows[] = {
        {"a", Utf8Char{U'a', 1}, Utf8Char{U'a', 1}},
        {"\xC3\xA9x", Utf8Char{0xE9, 2}, Utf8Char{U'x', 1}},
        {"x\xE2\x82\xAC", Utf8Char{U'x', 1}, Utf8Char{0x20AC, 3}},
        {"\xF0\x9F\x98\x80", Utf8Char{0x1F600, 4}, Utf8Char{0x1F600, 4}},
        {"", std::nullopt, std::nullopt},
        {"\xC0\x80", std::nullopt, std::nullopt},          // overlong NUL
        {"\xE0\x80\xAF", std::nullopt, std::nullopt},      // overlong slash
        {"\xED\xA0\x80", std::nullopt, std::nullopt},      // surrogate
        {"\xF4\x90\x80\x80", std::nullopt, std::nullopt},  // past U+10FFFF
        {"\xE2\x82", std::nullopt, std::nullopt},          // cut short
        {"\x80" "a", std::nullopt, Utf8Char{U'a', 1}},     // stray continuation byte
        {"a\xC3", Utf8Char{U'a', 1}, std::nullopt},
    };
    for (const auto& r : rows) {
        // The rows hold broken UTF-8, so the trace prints the text escaped.
        SCOPED_TRACE(testing::PrintToString(r.text));
        const auto f = first_char(r.text);
        const auto l = last_char(r.text);
        // Fatal checks, because the expected optionals are dereferenced below on the strength of
        // the actual ones.
        ASSERT_EQ(f.has_value(), r.first.has_value());
        ASSERT_EQ(l.has_value(), r.last.has_value());
        if (f) {
            EXPECT_EQ(f->code_point, r.first->code_point);
            EXPECT_EQ(f->size, r.first->size);
        }
        if (l) {
            EXPECT_EQ(l->code_point, r.last->code_point);
            EXPECT_EQ(l->size, r.last->size);
        }
    }
}

// The result is the byte offset where the bad sequence starts, not where it breaks off. In the
// fourth row "a" takes one byte and the next character two, giving 3; the cut sequence in the last
// row gives 0.
TEST(TextUtf8, FirstInvalidByte) {
    const std::pair<std::string, std::optional<std::size_t>> rows[] = {
        {"plain", std::nullopt},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
        {"ab\xFF", 2},
        {"a\xC3\xA9\xED\xBF\xBF", 3},  // a surrogate after a good character
        {"\xE2\x82", 0},
    };
    for (const auto& [text, bad] : rows) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(find_invalid_utf8(text), bad);
    }
}

TEST(TextUtf8, SplitKeepsEveryByte) {
    using Pieces = std::vector<std::string>;
    EXPECT_EQ(split_characters("a\xC3\xA9\xE2\x82\xAC"), (Pieces{"a", "\xC3\xA9", "\xE2\x82\xAC"}));
    // Empty text gives no pieces, not one empty piece.
    EXPECT_EQ(split_characters(""), Pieces{});
    // A broken sequence stays one piece with its continuation bytes.
    EXPECT_EQ(split_characters("\xE2\x82x\xFF"), (Pieces{"\xE2\x82", "x", "\xFF"}));
}

// The values sit at the edges of the encoded lengths: 0x7FF is the last of two bytes, 0x800 the
// first of three, 0x10000 the first of four and 0x10FFFF the last of all.
TEST(TextUtf8, EncodesWhatItDecodes) {
    for (const char32_t cp : {char32_t{0x41}, char32_t{0xE9}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFD},
                              char32_t{0x10000}, char32_t{0x10FFFF}}) {
        const std::string s = utf8_of(cp);
        const auto c = first_char(s);
        ASSERT_TRUE(c) << std::hex << static_cast<std::uint32_t>(cp);
        EXPECT_EQ(c->code_point, cp);
        // Equal sizes show that the one character covers the whole string, with no bytes left
        // over.
        EXPECT_EQ(c->size, s.size());
    }
    // A surrogate and the first value past the Unicode range have no encoding, which shows as an
    // empty string.
    EXPECT_EQ(utf8_of(0xD800), "");
    EXPECT_EQ(utf8_of(0x110000), "");
}

}  // namespace
}  // namespace morvane
