#include "storage/profile.hpp"
#include "storage/settings_json.hpp"
#include "storage_test_support.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <iterator>

namespace morvane {
namespace {

using morvane::testing::kFreshInstall;

ordered_json fresh_document() {
    Profile def;
    def.keys = {"e"};
    ordered_json doc = ordered_json::object();
    doc["active"] = "Default";
    doc["profiles"] = ordered_json::object();
    doc["profiles"]["Default"] = def.to_dict();
    return doc;
}

std::string crlf(std::string s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

TEST(SettingsWriter, FreshInstallFileByteForByte) {
    ASSERT_EQ(kFreshInstall.size(), 434u);  // the fixture itself: 22 lines, LF
    EXPECT_EQ(write_settings_text(fresh_document(), "\n"), kFreshInstall);
    const std::string windows = write_settings_text(fresh_document(), "\r\n");
    EXPECT_EQ(windows.size(), 455u);
    EXPECT_EQ(windows, crlf(kFreshInstall));
}

TEST(SettingsWriter, LayoutOfNestingAndEmptyContainers) {
    const auto doc = ordered_json::parse(
        R"({"z": {}, "a": [], "n": [1, [2, {}], {"k": null}], "t": true, "f": false, "neg": -4})");
    EXPECT_EQ(write_settings_text(doc, "\r\n"),
              crlf(R"({
  "z": {},
  "a": [],
  "n": [
    1,
    [
      2,
      {}
    ],
    {
      "k": null
    }
  ],
  "t": true,
  "f": false,
  "neg": -4
})"));
}

TEST(SettingsWriter, EscapesTable) {
    const std::pair<std::string, std::string> cases[] = {
        {" ~AZaz09", " ~AZaz09"},
        {"\"", R"(\")"},
        {"\\", R"(\\)"},
        {"a/b", "a/b"},
        {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
        {std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
        {"\x7f", R"(\u007f)"},
        {"\xC2\x80", R"(\u0080)"},
        {"Caf\xC3\xA9", R"(Caf\u00e9)"},
        {"\xE2\x82\xAC", R"(\u20ac)"},
        {"\xEF\xBF\xBF", R"(\uffff)"},
        {"\xF0\x9F\x8E\xAE", R"(\ud83c\udfae)"},
        {"\xF4\x8F\xBF\xBF", R"(\udbff\udfff)"},
    };
    for (const auto& [raw, escaped] : cases) {
        SCOPED_TRACE(escaped);
        ordered_json doc = ordered_json::object();
        doc[raw] = raw;  // member names are escaped the same way
        // A line feed inside a string stays escaped whatever the line end.
        EXPECT_EQ(write_settings_text(doc, "\r\n"),
                  "{\r\n  \"" + escaped + "\": \"" + escaped + "\"\r\n}");
        EXPECT_EQ(read_settings_text(write_settings_text(doc, "\n")), doc);
    }
}

TEST(SettingsWriter, NumbersWithAFractionKeepTheirValue) {
    // input text, the text written back
    const std::pair<const char*, const char*> cases[] = {
        {"12.5", "12.5"},
        {"0.1", "0.1"},
        {"-2.5", "-2.5"},
        {"1e3", "1000.0"},
        {"1E-7", "1e-07"},
        {"-0.0", "-0.0"},
        {"3.141592653589793", "3.141592653589793"},
        {"0.30000000000000004", "0.30000000000000004"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
        {"5e-324", "5e-324"},
        {"123456789012345678901234567890", "1.2345678901234568e+29"},  // beyond 64 bits
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        const auto doc = read_settings_text(std::string("{\"x\": ") + in + "}");
        ASSERT_TRUE(doc["x"].is_number_float());
        const std::string written = write_settings_text(doc, "\n");
        EXPECT_EQ(written, std::string("{\n  \"x\": ") + out + "\n}");
        const auto again = read_settings_text(written);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(again["x"].get<double>()),
                  std::bit_cast<std::uint64_t>(doc["x"].get<double>()));
    }
}

TEST(SettingsReader, WholeNumbersAndDoubles) {
    const auto doc = read_settings_text(
        R"({"i": 12, "n": -3, "big": 18446744073709551615, "f": 12.0, "e": 1e2, "z": -0})");
    EXPECT_TRUE(doc["i"].is_number_integer());
    EXPECT_TRUE(doc["n"].is_number_integer());
    EXPECT_TRUE(doc["big"].is_number_integer());
    EXPECT_TRUE(doc["z"].is_number_integer());
    EXPECT_TRUE(doc["f"].is_number_float());
    EXPECT_TRUE(doc["e"].is_number_float());
    EXPECT_EQ(write_settings_text(doc, "\n"),
              "{\n  \"i\": 12,\n  \"n\": -3,\n  \"big\": 18446744073709551615,\n"
              "  \"f\": 12.0,\n  \"e\": 100.0,\n  \"z\": 0\n}");
}

TEST(SettingsReader, LastDuplicateWinsAtThePlaceOfTheFirst) {
    const auto doc = read_settings_text(
        R"({"a": 1, "b": {"x": 1, "y": 2, "x": [3]}, "c": 3, "a": "last"})");
    EXPECT_EQ(doc.dump(), R"({"a":"last","b":{"x":[3],"y":2},"c":3})");
}

// Objects with many members (as "profiles" holds) are read through an index;
// repeats must still keep the first place and the last value, at every
// level, exactly as the library's own reader gives them.
TEST(SettingsReader, RepeatsInLargeObjectsAsInSmallOnes) {
    std::string text = "{\"profiles\": {";
    for (int i = 0; i < 300; ++i) {
        if (i) text += ", ";
        text += "\"p" + std::to_string(i) + "\": {\"name\": \"p" + std::to_string(i) + "\", \"n\": " +
                std::to_string(i) + "}";
    }
    // Repeats of the first, a middle and the last member, one of them twice,
    // and one repeat that changes the value's kind.
    text += R"(, "p0": {"name": "again"}, "p150": [1, 2], "p299": 7, "p0": {"name": "third", "x": 1, "name": "n"})";
    text += R"(}, "active": "p1", "active": "p2"})";
    SCOPED_TRACE(text.substr(text.size() - 200));

    const auto doc = read_settings_text(text);
    EXPECT_EQ(doc, ordered_json::parse(text));
    EXPECT_EQ(doc.dump(), ordered_json::parse(text).dump());
    const auto& profiles = doc["profiles"];
    ASSERT_EQ(profiles.size(), 300u);
    auto it = profiles.begin();
    EXPECT_EQ(it.key(), "p0");
    EXPECT_EQ(it.value().dump(), R"({"name":"n","x":1})");
    EXPECT_EQ(profiles["p150"].dump(), "[1,2]");
    EXPECT_EQ(std::prev(profiles.end()).key(), "p299");
    EXPECT_EQ(profiles["p299"], 7);
    EXPECT_EQ(profiles["p151"].dump(), R"({"name":"p151","n":151})");
    EXPECT_EQ(doc.begin().key(), "profiles");
    EXPECT_EQ(doc["active"], "p2");
}

TEST(SettingsReader, AcceptsWhiteSpaceLineEndsAndBothSpellingsOfNonAscii) {
    const auto expected = ordered_json::parse(R"({"n": "Caf\u00e9 \ud83c\udfae", "l": [1, 2]})");
    const std::string cases[] = {
        "{\"n\": \"Caf\xC3\xA9 \xF0\x9F\x8E\xAE\", \"l\": [1, 2]}",
        R"({"n": "Caf\u00E9 \uD83C\uDFAE", "l": [1, 2]})",
        " \t\r\n{\"n\":\"Caf\\u00e9 \xF0\x9F\x8E\xAE\",\r\n\"l\":[1,\r2]}\n\n \t",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read_settings_text(text), expected);
    }
}

TEST(SettingsReader, RefusesTable) {
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"only blanks", " \r\n\t"},
        {"byte-order mark", "\xEF\xBB\xBF{}"},
        {"UTF-16 with mark", std::string("\xFF\xFE{\0}\0", 6)},
        {"UTF-16 without mark", std::string("{\0}\0", 4)},
        {"Latin-1 byte", "{\"n\": \"Caf\xE9\"}"},
        {"overlong slash", "{\"n\": \"\xC0\xAF\"}"},
        {"encoded surrogate", "{\"n\": \"\xED\xA0\x80\"}"},
        {"above U+10FFFF", "{\"n\": \"\xF4\x90\x80\x80\"}"},
        {"cut-off sequence", "{\"n\": \"\xE2\x82\"}"},
        {"lone surrogate escape", R"({"n": "\ud83c"})"},
        {"two values", "{}{}"},
        {"text after the value", "{} x"},
        {"NUL byte after the value", std::string("{}\0", 3)},
        {"text after a NUL byte", std::string("{\"profiles\": {}}\0x", 18)},
        {"form feed is no white space", "{}\f"},
        {"cut-off document", "{\"active\": \"Default\", \"profiles\": {"},
        {"trailing comma", R"({"a": 1,})"},
        {"line comment", "{} // note"},
        {"block comment", "/* note */ {}"},
        {"single quotes", "{'a': 1}"},
        {"raw tab in a string", "{\"a\": \"x\ty\"}"},
        {"NaN", R"({"a": NaN})"},
        {"Infinity", R"({"a": Infinity})"},
        {"-Infinity", R"({"a": -Infinity})"},
        {"beyond double range", R"({"a": 1e400})"},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']')},
    };
    for (const auto& [label, text] : cases) {
        EXPECT_THROW(read_settings_text(text), SettingsReadError) << label;
    }
    // Moderate nesting is fine, and brackets inside strings do not count.
    EXPECT_NO_THROW(read_settings_text(std::string(200, '[') + std::string(200, ']')));
    EXPECT_NO_THROW(read_settings_text("{\"a\": \"\\\"" + std::string(1000, '[') + "\"}"));
}

}  // namespace
}  // namespace morvane
