/*
 * Checks the three conversions of a Profile: to ordered JSON and back through to_dict and
 * from_dict, and to and from the RunSettings that a run uses. The expected JSON is compared as
 * dumped text, so member order and number format count as much as the values. Most tests walk a
 * table whose rows pair an input with a small function that edits a default record, so a row
 * states only what differs from the defaults and the comparison covers the whole record. The
 * conversions carry odd numbers and unknown mode text along unchanged, and only run_settings
 * decides what an unknown mode means.
 */
#include "storage/profile.hpp"
#include "storage/settings_json.hpp"
#include "storage_test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>

namespace morvane {
namespace {

// What from_dict yields when the input sets nothing. It differs from a default-constructed Profile
// in one place: there the key list is empty, while reading fills in the single key "e". Expected
// values for reads must therefore start here and not from Profile{}.
Profile defaults_read() {
    Profile p;
    p.keys = {"e"};
    return p;
}

// Uses a distinct value for each member, so two swapped members would show in the text.
TEST(ProfileToDict, WritesThirteenMembersInFieldOrder) {
    Profile p;
    p.name = "Fishing";
    p.keys = {"space", "E"};
    p.stop_key = "f10";
    p.key_mode = "hold";
    p.hold_duration_ms = 1500;
    p.hold_jitter_pct = 20;
    p.interval_mode = "smart";
    p.interval_fixed = 7;
    // The minimum is above the maximum on purpose, and the jitter below is negative: to_dict
    // neither swaps nor clamps, and the values must come back from from_dict just as they were.
    p.interval_min = 20;
    p.interval_max = 5;
    p.smart_base = 30;
    p.smart_jitter_pct = -1;
    p.auto_start = true;
    EXPECT_EQ(p.to_dict().dump(),
              R"({"name":"Fishing","keys":["space","E"],"stop_key":"f10","key_mode":"hold",)"
              R"("hold_duration_ms":1500,"hold_jitter_pct":20,"interval_mode":"smart",)"
              R"("interval_fixed":7,"interval_min":20,"interval_max":5,"smart_base":30,)"
              R"("smart_jitter_pct":-1,"auto_start":true})");
    // And back: the record survives its own JSON form.
    EXPECT_EQ(Profile::from_dict(p.to_dict()), p);
}

// The members that came with run limits and the start key follow the
// thirteen, each only when set, so that a record using none of them is
// written as before they existed; set, they survive their JSON form.
TEST(ProfileToDict, LaterMembersFollowOnlyWhenSet) {
    // The default record's text serves as the common start of each expected string, so the rows
    // below list only what is appended.
    const std::string thirteen = Profile{}.to_dict().dump();
    // The next line cuts off the last character unseen, so the test stops here if that character
    // is not the closing brace.
    ASSERT_EQ(thirteen.back(), '}');
    const std::string head = thirteen.substr(0, thirteen.size() - 1);
    struct Case {
        const char* name;
        std::function<void(Profile&)> set;
        const char* tail;  // after "auto_start":false
    };
    // Zero, empty text and false are what count as unset. The limit of -1 is written because the
    // test is for a value other than zero, not for one above it.
    const std::vector<Case> cases = {
        {"none", [](Profile&) {}, ""},
        {"a press limit", [](Profile& p) { p.max_presses = 10; }, R"(,"max_presses":10)"},
        {"a runtime limit", [](Profile& p) { p.max_runtime_seconds = 300; }, R"(,"max_runtime_seconds":300)"},
        {"a start key", [](Profile& p) { p.start_key = "f11"; }, R"(,"start_key":"f11")"},
        {"the stop key let through", [](Profile& p) { p.pass_stop_key = true; }, R"(,"pass_stop_key":true)"},
        {"all four, in their order",
         [](Profile& p) {
             // Assigned in the reverse of the expected output, to make plain that the written
             // order belongs to to_dict.
             p.pass_stop_key = true;
             p.start_key = "f12";
             p.max_runtime_seconds = 999999;
             p.max_presses = 1000000;
         },
         R"(,"max_presses":1000000,"max_runtime_seconds":999999,"start_key":"f12","pass_stop_key":true)"},
        // Only a value the form never stores is written for being set.
        {"a negative limit", [](Profile& p) { p.max_presses = -1; }, R"(,"max_presses":-1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Profile p;
        c.set(p);
        EXPECT_EQ(p.to_dict().dump(), head + c.tail + "}");
        // An empty key list is written as ["e"] and so reads back as {"e"}, which would not equal
        // p. Spelling the key out makes the round trip exact. It has to come after the text check
        // only in the sense that both forms dump alike; the equality below is what needs it.
        p.keys = {"e"};
        EXPECT_EQ(Profile::from_dict(p.to_dict()), p);
        EXPECT_EQ(Profile::from_dict(p.to_dict()).run_settings(), p.run_settings());
    }
}

// The fallback key depends on the list having no entries, not on what the entries hold: a list
// with one blank string is written as it is.
TEST(ProfileToDict, EmptyKeyListIsWrittenAsE) {
    Profile empty;
    EXPECT_EQ(empty.to_dict()["keys"], ordered_json::parse(R"(["e"])"));
    Profile one_blank;
    one_blank.keys = {""};
    EXPECT_EQ(one_blank.to_dict()["keys"], ordered_json::parse(R"([""])"));
}

// One row of a read table. An apply that does nothing means the input must leave the defaults as
// they are, either because the member is absent or because its value cannot be converted.
struct FromDictCase {
    const char* object;                   // the profile object as JSON text
    std::function<void(Profile&)> apply;  // how the result differs from the defaults
};

TEST(ProfileFromDict, ConversionTable) {
    using P = Profile;
    // The exact ends of the range must be accepted. One step past the top, 9223372036854775808,
    // still parses as an unsigned 64-bit number but does not fit the signed field, so the field
    // keeps its default instead of wrapping to a negative value.
    constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
    constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
    const FromDictCase cases[] = {
        {R"({})", [](P&) {}},
        {R"({"unknown": 1, "Name": "x"})", [](P&) {}},
        // text form; the name keeps its case, the three others are lower-cased
        {R"({"name": "My Work"})", [](P& p) { p.name = "My Work"; }},
        {R"({"name": 12})", [](P& p) { p.name = "12"; }},
        {R"({"name": 12.5})", [](P& p) { p.name = "12.5"; }},
        {R"({"stop_key": "F12"})", [](P& p) { p.stop_key = "f12"; }},
        {R"({"stop_key": "\u0130"})", [](P& p) { p.stop_key = "i\xCC\x87"; }},  // full mapping
        {R"({"stop_key": 5})", [](P& p) { p.stop_key = "5"; }},
        {R"({"key_mode": "HOLD"})", [](P& p) { p.key_mode = "hold"; }},
        {R"({"key_mode": "Toggle"})", [](P& p) { p.key_mode = "toggle"; }},
        {R"({"interval_mode": "SMART"})", [](P& p) { p.interval_mode = "smart"; }},
        {R"({"interval_mode": ""})", [](P& p) { p.interval_mode = ""; }},
        // text fields holding a value with no text form keep their default
        {R"({"stop_key": null, "name": true, "key_mode": [], "interval_mode": {}})", [](P&) {}},
        // whole numbers
        {R"({"interval_min": 20, "interval_max": 5})",
         [](P& p) { p.interval_min = 20; p.interval_max = 5; }},
        {R"({"interval_fixed": 12.9})", [](P& p) { p.interval_fixed = 12; }},
        {R"({"interval_fixed": -2.5})", [](P& p) { p.interval_fixed = -2; }},
        {R"({"interval_fixed": 1e3})", [](P& p) { p.interval_fixed = 1000; }},
        {R"({"hold_duration_ms": "300"})", [](P& p) { p.hold_duration_ms = 300; }},
        {R"({"hold_duration_ms": " \t-12 \n"})", [](P& p) { p.hold_duration_ms = -12; }},
        {R"({"hold_duration_ms": "+7"})", [](P& p) { p.hold_duration_ms = 7; }},
        {R"({"hold_jitter_pct": true, "smart_jitter_pct": false})",
         [](P& p) { p.hold_jitter_pct = 1; p.smart_jitter_pct = 0; }},
        {R"({"smart_base": 9223372036854775807})", [&](P& p) { p.smart_base = i64max; }},
        {R"({"smart_base": -9223372036854775808})", [&](P& p) { p.smart_base = i64min; }},
        {R"({"smart_base": "-9223372036854775808"})", [&](P& p) { p.smart_base = i64min; }},
        // whole-number fields holding what no rule converts keep their default
        {R"({"hold_duration_ms": null, "hold_jitter_pct": [], "interval_fixed": {},
             "interval_min": "1.5", "interval_max": "", "smart_base": "12abc",
             "smart_jitter_pct": "- 3"})",
         [](P&) {}},
        {R"({"interval_fixed": 9223372036854775808, "interval_min": 1e300,
             "interval_max": "9223372036854775808", "smart_base": -1e19})",
         [](P&) {}},
        // truth value
        {R"({"auto_start": "false"})", [](P& p) { p.auto_start = true; }},
        {R"({"auto_start": [0]})", [](P& p) { p.auto_start = true; }},
        {R"({"auto_start": -0.5})", [](P& p) { p.auto_start = true; }},
        {R"({"auto_start": 0})", [](P&) {}},
        {R"({"auto_start": 0.0})", [](P&) {}},
        {R"({"auto_start": ""})", [](P&) {}},
        {R"({"auto_start": {}})", [](P&) {}},
        {R"({"auto_start": null})", [](P&) {}},
        // key list
        {R"({"keys": []})", [](P&) {}},
        {R"({"keys": null})", [](P&) {}},
        {R"({"keys": false})", [](P&) {}},
        {R"({"keys": 0})", [](P&) {}},
        {R"({"keys": ""})", [](P&) {}},
        {R"({"keys": {}})", [](P&) {}},
        {R"({"keys": true})", [](P&) {}},
        {R"({"keys": 3})", [](P&) {}},
        {R"({"keys": ["Q", " w ", "Q", ""]})", [](P& p) { p.keys = {"Q", " w ", "Q", ""}; }},
        {R"({"keys": "space"})", [](P& p) { p.keys = {"s", "p", "a", "c", "e"}; }},
        {R"({"keys": "\u00e9\ud83c\udfaeA"})",
         [](P& p) { p.keys = {"\xC3\xA9", "\xF0\x9F\x8E\xAE", "A"}; }},
        {R"({"keys": {"f1": 0, "Tab": null}})", [](P& p) { p.keys = {"f1", "Tab"}; }},
        {R"({"keys": ["a", 1, null, true, [], {}, 2.5, "b"]})",
         [](P& p) { p.keys = {"a", "1", "2.5", "b"}; }},
        {R"({"keys": [null, false]})", [](P&) {}},
        // the later members: absent (older files) they read as 0, empty and
        // false; present they convert as their kinds do
        {R"({"max_presses": 10, "max_runtime_seconds": "300", "start_key": "F11", "pass_stop_key": 1})",
         [](P& p) {
             // Each later member arrives in another kind here: a plain number, number text,
             // upper-case text that is lowered, and a nonzero number read as true.
             p.max_presses = 10, p.max_runtime_seconds = 300;
             p.start_key = "f11", p.pass_stop_key = true;
         }},
        {R"({"max_presses": 7.9, "max_runtime_seconds": true, "start_key": 5, "pass_stop_key": "no"})",
         [](P& p) {
             // 7.9 is cut to 7, true counts as 1, the number 5 becomes the text "5", and "no" is
             // true because any text that is not empty is.
             p.max_presses = 7, p.max_runtime_seconds = 1;
             p.start_key = "5", p.pass_stop_key = true;
         }},
        {R"({"max_presses": null, "max_runtime_seconds": "x", "start_key": null, "pass_stop_key": 0})", [](P&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.object);
        Profile expected = defaults_read();
        c.apply(expected);
        // Parsing into ordered_json keeps members in file order, which the row with an object as
        // key list relies on: it expects "f1" before "Tab".
        EXPECT_EQ(Profile::from_dict(ordered_json::parse(c.object)), expected);
    }
}

// Integers beyond 64 bits as the settings reader holds them: their digits are
// their text form, they are true, and no whole-number field takes them.
TEST(ProfileFromDict, IntegersBeyond64Bits) {
    using P = Profile;
    // 18446744073709551616 is 2 to the power 64, the first integer that not even an unsigned
    // 64-bit number can hold.
    const FromDictCase cases[] = {
        {R"({"name": 123456789012345678901234567890})", [](P& p) { p.name = "123456789012345678901234567890"; }},
        {R"({"stop_key": -99999999999999999999})", [](P& p) { p.stop_key = "-99999999999999999999"; }},
        {R"({"keys": ["a", 18446744073709551616]})", [](P& p) { p.keys = {"a", "18446744073709551616"}; }},
        {R"({"auto_start": 123456789012345678901234567890})", [](P& p) { p.auto_start = true; }},
        {R"({"interval_fixed": 123456789012345678901234567890, "smart_base": -99999999999999999999})",
         [](P&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.object);
        Profile expected = defaults_read();
        c.apply(expected);
        // Goes through read_settings_text because ordered_json::parse would turn integers this
        // large into floating point and lose the digits that the rows expect as text.
        EXPECT_EQ(Profile::from_dict(read_settings_text(c.object)), expected);
    }
}

// A bare array or string is not taken as a key list or a name, although the same values would be
// accepted inside the matching member.
TEST(ProfileFromDict, NonObjectGivesTheDefaults) {
    for (const char* text : {"null", "[]", "[1, 2]", "\"Default\"", "7", "true"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Profile::from_dict(ordered_json::parse(text)), defaults_read());
    }
}

// What a run of a stored profile does: the record's defaults are the run
// settings' own, its modes count by their exact names, and any other mode
// text taps or draws as smart; numbers pass unchecked, as the record keeps
// them.
TEST(ProfileRunSettings, WhatARunOfTheRecordDoes) {
    // The same values in the record and in the run.
    const auto as_stored = [](auto& x) {
        // Being generic, this one function fills both a Profile and a RunSettings, which works
        // only while both types use the same field names. "F1" stays upper case and the empty stop
        // key stays empty: lower-casing belongs to from_dict, not to run_settings.
        x.keys = {"space", ""};
        x.stop_key = "";
        x.hold_duration_ms = -4;
        x.hold_jitter_pct = 500;
        x.interval_fixed = 0;
        x.interval_min = 20;
        x.interval_max = 5;
        x.smart_base = std::numeric_limits<std::int64_t>::max();
        x.smart_jitter_pct = -1;
        x.max_presses = 3;
        x.max_runtime_seconds = -5;
        x.start_key = "F1";
        x.pass_stop_key = true;
    };
    struct Case {
        const char* name;
        std::function<void(Profile&)> stored;
        std::function<void(RunSettings&)> run;  // how the run differs from the defaults
    };
    // The two fallbacks differ: an unknown key mode ends as the default, while an unknown interval
    // mode becomes smart. "Fixed" fails to match here because the field is set directly; read
    // through from_dict it would first have been lowered to "fixed".
    const std::vector<Case> cases = {
        {"defaults, the empty key list as e", [](Profile&) {}, [](RunSettings&) {}},
        {"listed modes", [](Profile& p) { p.key_mode = "hold", p.interval_mode = "random"; },
         [](RunSettings& s) { s.key_mode = KeyMode::hold, s.interval_mode = IntervalMode::random; }},
        {"smart", [](Profile& p) { p.interval_mode = "smart"; },
         [](RunSettings& s) { s.interval_mode = IntervalMode::smart; }},
        {"a key mode outside the list taps", [](Profile& p) { p.key_mode = "turbo"; }, [](RunSettings&) {}},
        {"key mode names are exact", [](Profile& p) { p.key_mode = "hold "; }, [](RunSettings&) {}},
        {"an interval mode outside the list draws as smart", [](Profile& p) { p.interval_mode = "sometimes"; },
         [](RunSettings& s) { s.interval_mode = IntervalMode::smart; }},
        {"interval mode names are exact", [](Profile& p) { p.interval_mode = "Fixed"; },
         [](RunSettings& s) { s.interval_mode = IntervalMode::smart; }},
        {"an empty interval mode draws as smart", [](Profile& p) { p.interval_mode = ""; },
         [](RunSettings& s) { s.interval_mode = IntervalMode::smart; }},
        {"keys, stop key and numbers as stored", as_stored, as_stored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Profile p;
        // The name and auto_start are set to show that they have no influence on the result, since
        // want is built without them.
        p.name = "P";
        p.auto_start = true;
        c.stored(p);
        RunSettings want;
        c.run(want);
        EXPECT_EQ(p.run_settings(), want);
    }
}

// The other way: the settings into a record, the modes by their names, the
// name and auto_start untouched; and back again unchanged.
TEST(ProfileRunSettings, SetFromRunSettingsAndBack) {
    struct Case {
        KeyMode key_mode;
        IntervalMode interval_mode;
        const char* key_text;
        const char* interval_text;
    };
    // Each text must be one that run_settings recognises, or the trip back at the end of the loop
    // would change the mode.
    const std::vector<Case> cases = {{KeyMode::press, IntervalMode::fixed, "press", "fixed"},
                                     {KeyMode::hold, IntervalMode::random, "hold", "random"},
                                     {KeyMode::press, IntervalMode::smart, "press", "smart"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval_text);
        RunSettings s;
        s.keys = {"a", "f1"};
        s.stop_key = "f9";
        s.key_mode = c.key_mode;
        s.hold_duration_ms = 1500;
        s.hold_jitter_pct = 20;
        s.interval_mode = c.interval_mode;
        s.interval_fixed = 7;
        s.interval_min = 3;
        s.interval_max = 4;
        s.smart_base = 30;
        s.smart_jitter_pct = 40;
        s.max_presses = 10;
        s.max_runtime_seconds = 300;
        s.start_key = "f8";
        s.pass_stop_key = true;
        Profile p;
        p.name = "Kept";
        p.auto_start = true;
        // Starts from text that matches no mode, so a set_run_settings that left key_mode alone
        // would fail even in the rows expecting "press".
        p.key_mode = "turbo";
        p.set_run_settings(s);
        EXPECT_EQ(p.name, "Kept");
        EXPECT_TRUE(p.auto_start);
        EXPECT_EQ(p.key_mode, c.key_text);
        EXPECT_EQ(p.interval_mode, c.interval_text);
        // The first piece is wrapped in std::string because two plain literals or char pointers
        // cannot be joined with +. The four later members are all set, so they appear after
        // auto_start.
        EXPECT_EQ(p.to_dict().dump(), std::string(R"({"name":"Kept","keys":["a","f1"],"stop_key":"f9","key_mode":")") +
                                          c.key_text +
                                          R"(","hold_duration_ms":1500,"hold_jitter_pct":20,"interval_mode":")" +
                                          c.interval_text +
                                          R"(","interval_fixed":7,"interval_min":3,"interval_max":4,"smart_base":30,)"
                                          R"("smart_jitter_pct":40,"auto_start":true,"max_presses":10,)"
                                          R"("max_runtime_seconds":300,"start_key":"f8","pass_stop_key":true})");
        EXPECT_EQ(p.run_settings(), s);
    }
    // A record made from the defaults is the default record, but for the
    // key list it spells out.
    Profile from_defaults;
    // The record starts with an empty key list and takes over {"e"} from the run settings, so it
    // equals what a read gives and not Profile{}.
    from_defaults.set_run_settings(RunSettings{});
    EXPECT_EQ(from_defaults, defaults_read());
}

}  // namespace
}  // namespace morvane
