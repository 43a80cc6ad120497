#include "ui/input_rules.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace morvane {
namespace {

struct ClampCase {
    const char* text;
    std::int64_t def, mn, mx, want;
};

// Bounds as the form uses them: hold duration (300, 1..600000), jitter
// (0, 0..80) and intervals (13, 1..999999).
const ClampCase kClampCases[] = {
    // whole and fractional numbers, cut toward zero
    {"12", 13, 1, 999999, 12},
    {"12.9", 13, 1, 999999, 12},
    {"250.9", 300, 1, 600000, 250},
    {"-0.5", 7, -10, 10, 0},
    {"-4.7", 7, -10, 10, -4},
    {"0.5", 0, 0, 80, 0},
    {".5", 7, 0, 10, 0},
    {"5.", 7, 0, 10, 5},
    {"+5", 7, 0, 10, 5},
    {"-4", 7, -10, 10, -4},
    {"1e3", 13, 1, 999999, 1000},
    {"1E2", 13, 1, 999999, 100},
    {"2.5e1", 13, 1, 999999, 25},
    {" 7 ", 13, 1, 999999, 7},
    {"\t42\n", 13, 1, 999999, 42},
    {"\xC2\xA0" "8\xE3\x80\x80", 13, 1, 999999, 8},  // no-break and ideographic spaces
    // clamped to the bounds, before any conversion to a whole-number type
    {"0", 300, 1, 600000, 1},
    {"700000", 300, 1, 600000, 600000},
    {"-5", 0, 0, 80, 0},
    {"99", 0, 0, 80, 80},
    {"1e300", 300, 1, 600000, 600000},
    {"-1e300", 300, 1, 600000, 1},
    {"9223372036854775808", 1, 0, std::numeric_limits<std::int64_t>::max(),
     std::numeric_limits<std::int64_t>::max()},
    {"-9223372036854775809", 1, std::numeric_limits<std::int64_t>::min(), 0,
     std::numeric_limits<std::int64_t>::min()},
    {"1e-400", 7, 0, 10, 0},  // underflow is zero, not unreadable
    // unreadable, infinite or not a number: the default, unclamped
    {"", 300, 1, 600000, 300},
    {"   ", 300, 1, 600000, 300},
    {"abc", 13, 1, 999999, 13},
    {"0x10", 13, 1, 999999, 13},
    {"12 s", 13, 1, 999999, 13},
    {"12,5", 13, 1, 999999, 13},
    {"1 2", 13, 1, 999999, 13},
    {"1e", 13, 1, 999999, 13},
    {"e5", 13, 1, 999999, 13},
    {".", 13, 1, 999999, 13},
    {"+", 13, 1, 999999, 13},
    {"-", 13, 1, 999999, 13},
    {"+-5", 13, 1, 999999, 13},
    {"--5", 13, 1, 999999, 13},
    {"++5", 13, 1, 999999, 13},
    {"1_000", 13, 1, 999999, 13},
    {"inf", 300, 1, 600000, 300},
    {"-Infinity", 300, 1, 600000, 300},
    {"nan", 300, 1, 600000, 300},
    {"NaN(1)", 300, 1, 600000, 300},
    {"1e309", 300, 1, 600000, 300},
    {"-1e309", 300, 1, 600000, 300},
    {"0.0001e400", 300, 1, 600000, 300},
    {"abc", 18, 30, 999999, 18},  // the default may lie below the minimum
    {"abc", 99, 0, 80, 99},        // ... or above the maximum
};

TEST(ClampInt, Table) {
    for (const auto& c : kClampCases) {
        EXPECT_EQ(clamp_int(c.text, c.def, c.mn, c.mx), c.want)
            << "text \"" << c.text << "\" default " << c.def << " bounds " << c.mn << ".." << c.mx;
    }
}

TEST(ClampInt, DefaultBoundsAreOneTo999999) {
    EXPECT_EQ(clamp_int("0", 5), 1);
    EXPECT_EQ(clamp_int("5000000", 5), 999999);
    EXPECT_EQ(clamp_int("x", 5), 5);
}

struct KeysCase {
    std::optional<const char*> text;
    std::vector<std::string> want;
};

const KeysCase kKeysCases[] = {
    {"e, space, F1", {"e", "space", "f1"}},
    {" , E ,, ", {"e"}},
    {", ,", {}},
    {"", {}},
    {"   ", {}},
    {std::nullopt, {}},
    {"e,e", {"e", "e"}},
    {"Page Up", {"page up"}},
    {"a,,b", {"a", "b"}},
    {"\tQ\n", {"q"}},
    {"\xC3\x84, \xC3\x89t\xC3\xA9", {"\xC3\xA4", "\xC3\xA9t\xC3\xA9"}},  // full Unicode lower case: Ä, Été
    {"\xCE\xA3\xCE\x9B", {"\xCF\x83\xCE\xBB"}},                          // ΣΛ -> σλ
    {"a\xC2\xA0, b", {"a", "b"}},                                           // no-break space trimmed
};

TEST(ParseKeysList, Table) {
    for (const auto& c : kKeysCases) {
        const auto got = c.text ? parse_keys_list(std::string_view(*c.text)) : parse_keys_list(std::nullopt);
        EXPECT_EQ(got, c.want) << "text \"" << (c.text ? *c.text : "<absent>") << "\"";
    }
}

TEST(TrimSpace, KeepsInnerSpaceAndForeignBytes) {
    EXPECT_EQ(trim_space("  page up \t"), "page up");
    EXPECT_EQ(trim_space("\xE3\x80\x80x\xE2\x80\x83"), "x");  // ideographic space, em space
    // Bytes that are no valid UTF-8 are not white space and are kept whole.
    EXPECT_EQ(trim_space("\x80 x \xC2"), "\x80 x \xC2");
    EXPECT_EQ(trim_space(" \xE2\x80"), "\xE2\x80");
}

}  // namespace
}  // namespace morvane
