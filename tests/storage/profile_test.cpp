#include "storage/profile.hpp"
#include "storage/settings_json.hpp"
#include "storage_test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>

namespace morvane {
namespace {

Profile defaults_read() {
    Profile p;
    p.keys = {"e"};
    return p;
}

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

TEST(ProfileToDict, EmptyKeyListIsWrittenAsE) {
    Profile empty;
    EXPECT_EQ(empty.to_dict()["keys"], ordered_json::parse(R"(["e"])"));
    Profile one_blank;
    one_blank.keys = {""};
    EXPECT_EQ(one_blank.to_dict()["keys"], ordered_json::parse(R"([""])"));
}

struct FromDictCase {
    const char* object;                   // the profile object as JSON text
    std::function<void(Profile&)> apply;  // how the result differs from the defaults
};

TEST(ProfileFromDict, ConversionTable) {
    using P = Profile;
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.object);
        Profile expected = defaults_read();
        c.apply(expected);
        EXPECT_EQ(Profile::from_dict(ordered_json::parse(c.object)), expected);
    }
}

// Integers beyond 64 bits as the settings reader holds them: their digits are
// their text form, they are true, and no whole-number field takes them.
TEST(ProfileFromDict, IntegersBeyond64Bits) {
    using P = Profile;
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
        EXPECT_EQ(Profile::from_dict(read_settings_text(c.object)), expected);
    }
}

TEST(ProfileFromDict, NonObjectGivesTheDefaults) {
    for (const char* text : {"null", "[]", "[1, 2]", "\"Default\"", "7", "true"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Profile::from_dict(ordered_json::parse(text)), defaults_read());
    }
}

}  // namespace
}  // namespace morvane
