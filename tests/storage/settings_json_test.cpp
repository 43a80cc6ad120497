/*
 * Pins down how settings text is written and read back, mostly through tables that pair an input
 * with the exact text, value or error expected. Writer tests build documents directly or with the
 * JSON library's own parser, so they don't lean on the reader; reader tests often write the result
 * out again, which makes a full round trip the check. The library serves as the yardstick for
 * layout, repeated members and error messages. Integers beyond 64 bits and lone surrogate escapes
 * are the values kept beyond what its parser takes. The tests share two small helpers and no
 * state, so they can run in any order.
 */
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

// Sets only the keys; each other field, the name included, comes from the defaults of `Profile`. A
// changed default therefore shows up as a byte difference against the fixture. The members of an
// `ordered_json` keep the order they are added in, so "active" has to be assigned before
// "profiles".
ordered_json fresh_document() {
    Profile def;
    def.keys = {"e"};
    ordered_json doc = ordered_json::object();
    doc["active"] = "Default";
    doc["profiles"] = ordered_json::object();
    doc["profiles"]["Default"] = def.to_dict();
    return doc;
}

// Puts a carriage return before each line feed, so "a\nb" becomes "a\r\nb". The input must have
// bare line feeds: text that already has CRLF would come out with two carriage returns per line.
std::string crlf(std::string s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The 22 lines are joined by 21 line feeds, with none after the last brace. With CRLF each of
// those grows by one byte, which gives 434 + 21 = 455. A line end added at the end of the file
// would break both sizes.
TEST(SettingsWriter, FreshInstallFileByteForByte) {
    ASSERT_EQ(kFreshInstall.size(), 434u);  // the fixture itself: 22 lines, LF
    EXPECT_EQ(write_settings_text(fresh_document(), "\n"), kFreshInstall);
    const std::string windows = write_settings_text(fresh_document(), "\r\n");
    EXPECT_EQ(windows.size(), 455u);
    EXPECT_EQ(windows, crlf(kFreshInstall));
}

// Empty containers stay on one line as {} or [], at the top level and inside an array alike, while
// a container with members puts each of them on its own line, two spaces deeper per level.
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
        // Escaping must lose nothing: the text read back has to equal the document for the member
        // name as well as for the value.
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
        {"123456789012345678901234567890.0", "1.2345678901234568e+29"},
        {"-99999999999999999999e0", "-1e+20"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        const auto doc = read_settings_text(std::string("{\"x\": ") + in + "}");
        // A fraction or an exponent makes a number a double, however many digits it has. This
        // keeps the last two inputs apart from long whole numbers, which keep their digits instead
        // of being rounded.
        ASSERT_TRUE(doc["x"].is_number_float());
        const std::string written = write_settings_text(doc, "\n");
        EXPECT_EQ(written, std::string("{\n  \"x\": ") + out + "\n}");
        const auto again = read_settings_text(written);
        // Compares bit patterns, since == takes -0.0 and 0.0 for equal and would miss a lost sign.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(again["x"].get<double>()),
                  std::bit_cast<std::uint64_t>(doc["x"].get<double>()));
    }
}

// The spelling decides the kind: 12 is an integer, but 12.0 and 1e2 are doubles and are written
// with ".0", so that they read back as doubles. The largest unsigned 64-bit value still counts as
// an integer. An integer -0 comes back as 0, unlike -0.0, which keeps its sign.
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
    // The compact dump shows the order of the members too: "a" takes its last value but stays in
    // front of "b", and the inner "x" becomes [3] while still standing before "y".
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
    // Only the tail goes into the failure message, as it holds the repeats; the generated members
    // before it follow one pattern.
    SCOPED_TRACE(text.substr(text.size() - 200));

    const auto doc = read_settings_text(text);
    EXPECT_EQ(doc, ordered_json::parse(text));
    // Equality takes 1 and 1.0 for the same number; the dumps tell them apart.
    EXPECT_EQ(doc.dump(), ordered_json::parse(text).dump());
    const auto& profiles = doc["profiles"];
    // The repeats must add no members. This check is fatal because the steps to the first and the
    // last member below need an object that isn't empty.
    ASSERT_EQ(profiles.size(), 300u);
    auto it = profiles.begin();
    EXPECT_EQ(it.key(), "p0");
    // A repeat replaces the whole value and merges nothing: the "n": 0 of the first "p0" is gone.
    // Inside the last "p0" the rule applies once more, so "name" ends as "n" yet stays before "x".
    EXPECT_EQ(it.value().dump(), R"({"name":"n","x":1})");
    EXPECT_EQ(profiles["p150"].dump(), "[1,2]");
    EXPECT_EQ(std::prev(profiles.end()).key(), "p299");
    EXPECT_EQ(profiles["p299"], 7);
    // The neighbour of a replaced member must be untouched, which a wrong position in the index
    // would show.
    EXPECT_EQ(profiles["p151"].dump(), R"({"name":"p151","n":151})");
    EXPECT_EQ(doc.begin().key(), "profiles");
    EXPECT_EQ(doc["active"], "p2");
}

TEST(SettingsReader, AcceptsWhiteSpaceLineEndsAndBothSpellingsOfNonAscii) {
    // Raw UTF-8 and escapes with hex digits in either case must give the same strings. The last
    // input also has a lone carriage return between tokens and blanks at both ends.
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
    // Texts with NUL bytes are built with an explicit length, since a plain literal would stop at
    // the first one. Several entries join a long integer or a lone surrogate escape with a second
    // fault: keeping those values must not let broken JSON around them through.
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
        {"cut-off escape", R"({"n": "\ud83"})"},
        {"lone surrogate escape, cut-off string", R"({"n": "\ud83c)"},
        {"lone surrogate escape beside a raw tab", "{\"n\": \"\\ud800\t\"}"},
        {"bad escape", R"({"n": "\x41"})"},
        {"leading zero of a long integer", R"({"n": 0123456789012345678901234567890})"},
        {"minus alone", R"({"n": -})"},
        {"letters after a long integer", R"({"n": 123456789012345678901234567890x})"},
        {"long integer as a member name", R"({123456789012345678901234567890: 1})"},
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
        {"one level too deep", std::string(kMaxSettingsNesting + 1, '[') + std::string(kMaxSettingsNesting + 1, ']')},
    };
    for (const auto& [label, text] : cases) {
        EXPECT_THROW(read_settings_text(text), SettingsReadError) << label;
    }
    // Where the library's parser finds the fault, its message says what and
    // where, in the text as it was given.
    for (const char* text : {"{\"a\": 1,}", "{'a': 1}", "{\"a\": \"x\ty\"}", "{} x", "{\"p\": [1, 2.5, tru]}",
                             "{\"active\": \"Default\", \"profiles\": {", "[1, 2, 3\n,\n]", "{\"a\": 1e400}"}) {
        std::string theirs;
        // Catches the library's base exception, because 1e400 is reported as out of range and not
        // as a parse error.
        try {
            const ordered_json doc = ordered_json::parse(text);
            ADD_FAILURE() << "the library reads " << doc.dump();
        } catch (const ordered_json::exception& e) {
            theirs = e.what();
        }
        std::string ours;
        try {
            (void)read_settings_text(text);
        } catch (const SettingsReadError& e) {
            ours = e.what();
        }
        // Two empty messages would compare equal, so the library must have given one.
        EXPECT_FALSE(theirs.empty()) << text;
        EXPECT_EQ(ours, theirs) << text;
    }
    // Nesting up to the limit is fine, and brackets inside strings do not count.
    EXPECT_NO_THROW(read_settings_text(std::string(200, '[') + std::string(200, ']')));
    // Together with the entry one level deeper in the table above, this fixes the limit exactly:
    // the greatest depth is still read, one more is refused.
    EXPECT_NO_THROW(read_settings_text(std::string(kMaxSettingsNesting, '[') + std::string(kMaxSettingsNesting, ']')));
    EXPECT_NO_THROW(read_settings_text("{\"a\": \"\\\"" + std::string(1000, '[') + "\"}"));
}

// Integers beyond 64 bits keep their digits through a read and a write,
// wherever they stand; those within 64 bits stay plain numbers.
TEST(SettingsReader, IntegersBeyond64BitsKeepTheirDigits) {
    // 10^400, well past the largest double of about 1.8e308, so a detour through a double could
    // not bring it back.
    const std::string beyond_double = "1" + std::string(400, '0');
    const std::string beyond[] = {
        "123456789012345678901234567890",
        "-99999999999999999999",
        "18446744073709551616",   // 2^64
        "-9223372036854775809",   // one below the smallest int64
        beyond_double,            // past double range too
        "-" + beyond_double,
    };
    for (const std::string& digits : beyond) {
        SCOPED_TRACE(digits);
        // Puts the digits in an object, in an array and in an object inside that array. The text
        // is already laid out the way the writer does it, so the output can be compared with the
        // input itself.
        const std::string text = "{\n  \"x\": " + digits + ",\n  \"in\": [\n    1,\n    " + digits +
                                 ",\n    {\n      \"k\": " + digits + "\n    }\n  ]\n}";
        const auto doc = read_settings_text(text);
        EXPECT_EQ(big_integer_digits(doc["x"]), digits);
        EXPECT_EQ(big_integer_digits(doc["in"][1]), digits);
        EXPECT_EQ(big_integer_digits(doc["in"][2]["k"]), digits);
        EXPECT_EQ(write_settings_text(doc, "\n"), text);
        EXPECT_EQ(write_settings_text(doc, "\r\n"), crlf(text));
    }
    // The first two are the last values on either side that fit in 64 bits; the table above holds
    // their next neighbours outward, 2^64 and -2^63 - 1.
    const auto within = read_settings_text(R"([18446744073709551615, -9223372036854775808, 0, -0])");
    for (const auto& v : within) {
        EXPECT_TRUE(v.is_number_integer()) << v.dump();
        EXPECT_FALSE(big_integer_digits(v)) << v.dump();
    }
    // Content that merely looks like digits is no kept integer, be it a string or a binary value
    // with the bytes of "12".
    EXPECT_FALSE(big_integer_digits(ordered_json("123456789012345678901234567890")));
    EXPECT_FALSE(big_integer_digits(ordered_json::binary({'1', '2'}, 7)));
}

// A lone surrogate escape is read into the string as the surrogate's
// three-byte form and written back as the same escape (hex in lower case,
// as every escape of the file); pairs stay characters.
TEST(SettingsReader, LoneSurrogateEscapesAreKept) {
    struct Case {
        const char* in;           // a string as the file holds it, quotes included
        std::string value;        // what the document holds
        const char* written;      // as the writer puts it back
    };
    const Case cases[] = {
        {R"("\ud800")", "\xED\xA0\x80", R"("\ud800")"},
        {R"("\udfff")", "\xED\xBF\xBF", R"("\udfff")"},
        {R"("\uDBFF")", "\xED\xAF\xBF", R"("\udbff")"},
        {R"("a\ud800b")", "a\xED\xA0\x80" "b", R"("a\ud800b")"},
        {R"("\udc00\ud800")", "\xED\xB0\x80\xED\xA0\x80", R"("\udc00\ud800")"},
        {R"("\ud800\ud83c\udfae")", "\xED\xA0\x80\xF0\x9F\x8E\xAE", R"("\ud800\ud83c\udfae")"},
        {R"("\ud83c\udfae\udfff")", "\xF0\x9F\x8E\xAE\xED\xBF\xBF", R"("\ud83c\udfae\udfff")"},
        {R"("\ud800\u0041")", "\xED\xA0\x80" "A", R"("\ud800A")"},
        {R"("\n\"\\\/\ud800\u00e9\t")", "\n\"\\/\xED\xA0\x80\xC3\xA9\t", R"("\n\"\\/\ud800\u00e9\t")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Each string stands as the member name and as the value, so both paths through the reader
        // and the writer are covered.
        const auto doc = read_settings_text(std::string("{") + c.in + ": " + c.in + "}");
        ASSERT_EQ(doc.size(), 1u);
        EXPECT_EQ(doc.begin().key(), c.value);
        EXPECT_EQ(doc.begin().value(), c.value);
        EXPECT_EQ(write_settings_text(doc, "\n"), std::string("{\n  ") + c.written + ": " + c.written + "\n}");
    }
}

// Strings and numbers the parser cannot take are put in by their place in
// the text: every other value around them stays where it was.
TEST(SettingsReader, KeptValuesLandInTheirPlaces) {
    // Kept values stand next to ordinary ones of the same kind, and one is a member name, so a
    // value put in one place too early or too late changes the output. The text has the writer's
    // own layout and must come back unchanged.
    const std::string text = R"({
  "a": "x",
  "\ud800": [
    "y",
    1,
    "\udfff",
    123456789012345678901234567890,
    {
      "k": "z\ud801",
      "n": -5,
      "m": -123456789012345678901234567890
    },
    2.5
  ],
  "b": "w",
  "c": 18446744073709551616
})";
    const auto doc = read_settings_text(text);
    EXPECT_EQ(write_settings_text(doc, "\n"), text);
    EXPECT_EQ(doc["a"], "x");
    const auto& list = doc["\xED\xA0\x80"];
    EXPECT_EQ(list[0], "y");
    EXPECT_EQ(list[1], 1);
    EXPECT_EQ(list[2], "\xED\xBF\xBF");
    EXPECT_EQ(list[4]["k"], "z\xED\xA0\x81");
    EXPECT_EQ(list[4]["n"], -5);
    EXPECT_EQ(list[5], 2.5);
    EXPECT_EQ(doc["b"], "w");
}

// The writer lays documents out exactly as the library's dump with an
// indent of 2 does, whatever they hold, also strings of invalid UTF-8 from a
// caller's record and values no settings file gives.
TEST(SettingsWriter, LayoutIsTheLibrarysForEveryKindOfValue) {
    ordered_json all_kinds = ordered_json::parse(R"({
        "s": "plain", "e": "", "esc": "\"\\\/\b\f\n\r\t\u0001\u007f", "u": "Caf\u00e9 \ud83c\udfae",
        "i": -42, "u64": 18446744073709551615, "f": 0.1, "g": 1e-7, "z": -0.0, "t": true, "n": null,
        "a": [[], {}, [[1]], {"x": {"y": [null]}}], "o": {}, "k\u00e9y \"q\"": 1})");
    all_kinds["bad utf-8"] = std::string("a\xC3 \xFF\xFE \xE2\x82 b \xED\xA0");
    all_kinds[std::string("key \xFF", 5)] = std::string("\xC0\xAF");
    all_kinds["binary"] = ordered_json::binary({1, 2, 3}, 9);
    all_kinds["deeper"] = ordered_json::array({ordered_json::object({{"bin", ordered_json::binary({4})}})});
    const ordered_json documents[] = {
        fresh_document(), all_kinds, ordered_json::array(), ordered_json::object(), ordered_json("top"),
        ordered_json(7), ordered_json::parse("[1, [2, [3, []]], {\"a\": {\"b\": {}}}]"),
    };
    for (const auto& doc : documents) {
        // Asks the library for ASCII output and for replacement of invalid UTF-8; with its default
        // error handling the dump would throw on the broken strings above.
        const std::string expected = doc.dump(2, ' ', true, ordered_json::error_handler_t::replace);
        SCOPED_TRACE(expected);
        EXPECT_EQ(write_settings_text(doc, "\n"), expected);
        // Line feeds inside strings are escaped, so each one left in the expected text is a line
        // end and can be converted.
        EXPECT_EQ(write_settings_text(doc, "\r\n"), crlf(expected));
    }
}

}  // namespace
}  // namespace morvane
