/*
 * Converts a profile between its JSON object, its in-memory record and the settings a run uses.
 * Reading is lenient: from_dict starts from a default record and passes each member through a
 * helper that overwrites the field only when the value converts, so a bad member costs only
 * itself. to_dict writes the record back in a fixed member order. run_settings turns the stored
 * mode texts into enum values, and set_run_settings turns them back. An empty key list is replaced
 * by the default keys on the way out, not in the record. Numbers are not range-checked beyond
 * fitting 64 bits.
 */
#include "profile.hpp"

#include "settings_json.hpp"

#include "base/text.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

namespace morvane {

namespace {

// A string as is, a number as the writer spells it (12 -> "12", 12.5 ->
// "12.5", an integer beyond 64 bits by its digits). Anything else has no
// text form.
std::optional<std::string> text_form(const ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return v.dump();
    return big_integer_digits(v);
}

// A fixed ASCII set, so the result does not depend on the locale, and a negative char from a UTF-8
// byte is harmless, which it would not be for std::isspace.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// "300", " -12 ", "+7": optional sign, decimal digits, blanks around.
std::optional<std::int64_t> parse_whole(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    // The sign is taken off by hand because from_chars accepts no plus, and because the digits are
    // read unsigned so that the magnitude of the lowest int64 fits.
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Only one sign is removed and a digit must follow at once, so "", "+", "--5" and "- 5" all
    // end here.
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    // The error covers digits beyond 64 bits; the end check refuses trailing text, so "12.5" and
    // "12ms" give nothing rather than 12.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // The negative side reaches one further: "-9223372036854775808" has magnitude max + 1,
        // which has no positive int64 to negate and so is returned directly as the minimum.
        if (magnitude > max + 1) return std::nullopt;
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                    : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> whole_number(const ordered_json& v) {
    // Must come before the is_number_integer test, which is also true for unsigned values; there,
    // one above the int64 maximum would wrap to a negative number.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        // Truncation goes toward zero: 12.9 gives 12 and -12.9 gives -12. The text "12.9" is
        // refused by parse_whole instead.
        const double t = std::trunc(v.get<double>());
        // 2^63 is exact as a double; the range check also turns NaN away.
        if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
        return static_cast<std::int64_t>(t);
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) return parse_whole(v.get_ref<const std::string&>());
    return std::nullopt;
}

// Text counts by being non-empty, not by its meaning, so "false" and "0" are both true.
bool truth_value(const ordered_json& v) {
    switch (v.type()) {
        case ordered_json::value_t::boolean: return v.get<bool>();
        case ordered_json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case ordered_json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case ordered_json::value_t::number_float: return v.get<double>() != 0.0;
        // empty() of a JSON string is always false (scalars count as one).
        case ordered_json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case ordered_json::value_t::array:
        case ordered_json::value_t::object: return !v.empty();
        // An integer beyond 64 bits is never zero.
        case ordered_json::value_t::binary: return big_integer_digits(v).has_value();
        default: return false;  // null, and the kinds a file cannot hold
    }
}

std::vector<std::string> key_list(const ordered_json& v) {
    std::vector<std::string> keys;
    if (truth_value(v)) {
        if (v.is_array()) {
            // Strings as they are, numbers by their text form (a hand-written
            // [1, 2] means the keys "1" and "2"); other elements are dropped.
            for (const auto& element : v) {
                if (auto text = text_form(element)) keys.push_back(std::move(*text));
            }
        } else if (v.is_string()) {
            keys = split_characters(v.get_ref<const std::string&>());
        } else if (v.is_object()) {
            // The member names become the keys, in file order, and their values are ignored.
            for (const auto& [member, value] : v.items()) keys.push_back(member);
        }
        // true or a non-zero number names no key: the default list below.
    }
    // Catches every way to end up without keys: a false value such as null, 0 or [], a value that
    // names none, and a list like [null, true] whose elements were all dropped.
    if (keys.empty()) keys = run_defaults().keys;
    return keys;
}

// An absent member leaves the field alone, but an empty string is a text form and does overwrite
// it.
void set_text(const ordered_json& obj, const char* member, std::string& field, bool lower) {
    const auto it = obj.find(member);
    if (it == obj.end()) return;
    if (auto text = text_form(*it)) field = lower ? unicode_lower(*text) : std::move(*text);
    // No text form (null, true/false, array, object): the field keeps its default.
}

void set_whole(const ordered_json& obj, const char* member, std::int64_t& field) {
    const auto it = obj.find(member);
    if (it == obj.end()) return;
    if (const auto n = whole_number(*it)) field = *n;
    // Not a whole number in int64 range: the field keeps its default.
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order in the file;
// moving one changes the written text of every profile.
ordered_json Profile::to_dict() const {
    ordered_json obj = ordered_json::object();
    obj["name"] = name;
    obj["keys"] = keys.empty() ? run_defaults().keys : keys;
    obj["stop_key"] = stop_key;
    obj["key_mode"] = key_mode;
    obj["hold_duration_ms"] = hold_duration_ms;
    obj["hold_jitter_pct"] = hold_jitter_pct;
    obj["interval_mode"] = interval_mode;
    obj["interval_fixed"] = interval_fixed;
    obj["interval_min"] = interval_min;
    obj["interval_max"] = interval_max;
    obj["smart_base"] = smart_base;
    obj["smart_jitter_pct"] = smart_jitter_pct;
    obj["auto_start"] = auto_start;
    // from_dict gives an omitted member its run default, so leaving these four out reads back
    // unchanged only while those defaults are 0, empty and false. The test is for non-zero, so a
    // negative number is still written.
    if (max_presses != 0) obj["max_presses"] = max_presses;
    if (max_runtime_seconds != 0) obj["max_runtime_seconds"] = max_runtime_seconds;
    if (!start_key.empty()) obj["start_key"] = start_key;
    if (pass_stop_key) obj["pass_stop_key"] = true;
    return obj;
}

Profile Profile::from_dict(const ordered_json& obj) {
    Profile p;
    // Set before the early return so that a record read from a non-object also lists its keys
    // explicitly.
    p.keys = run_defaults().keys;
    // An entry that is not an object reads as the default record.
    if (!obj.is_object()) return p;

    set_text(obj, "name", p.name, false);
    if (const auto it = obj.find("keys"); it != obj.end()) p.keys = key_list(*it);
    set_text(obj, "stop_key", p.stop_key, true);
    set_text(obj, "key_mode", p.key_mode, true);
    set_whole(obj, "hold_duration_ms", p.hold_duration_ms);
    set_whole(obj, "hold_jitter_pct", p.hold_jitter_pct);
    set_text(obj, "interval_mode", p.interval_mode, true);
    set_whole(obj, "interval_fixed", p.interval_fixed);
    set_whole(obj, "interval_min", p.interval_min);
    set_whole(obj, "interval_max", p.interval_max);
    set_whole(obj, "smart_base", p.smart_base);
    set_whole(obj, "smart_jitter_pct", p.smart_jitter_pct);
    // Unlike the text and number members, a flag that is present always overwrites the default:
    // null sets it to false.
    if (const auto it = obj.find("auto_start"); it != obj.end()) p.auto_start = truth_value(*it);
    set_whole(obj, "max_presses", p.max_presses);
    set_whole(obj, "max_runtime_seconds", p.max_runtime_seconds);
    set_text(obj, "start_key", p.start_key, true);
    if (const auto it = obj.find("pass_stop_key"); it != obj.end()) p.pass_stop_key = truth_value(*it);
    return p;
}

RunSettings Profile::run_settings() const {
    // Designated initializers must follow the declaration order of RunSettings. A field left out
    // here compiles and silently takes its default, so a new setting has to be added here, in
    // set_run_settings, in to_dict and in from_dict.
    return {.keys = keys.empty() ? run_defaults().keys : keys,
            .stop_key = stop_key,
            .key_mode = key_mode_named(key_mode).value_or(KeyMode::press),
            .hold_duration_ms = hold_duration_ms,
            .hold_jitter_pct = hold_jitter_pct,
            .interval_mode = interval_mode_named(interval_mode).value_or(IntervalMode::smart),
            .interval_fixed = interval_fixed,
            .interval_min = interval_min,
            .interval_max = interval_max,
            .smart_base = smart_base,
            .smart_jitter_pct = smart_jitter_pct,
            .max_presses = max_presses,
            .max_runtime_seconds = max_runtime_seconds,
            .start_key = start_key,
            .pass_stop_key = pass_stop_key};
}

void Profile::set_run_settings(const RunSettings& s) {
    keys = s.keys;
    stop_key = s.stop_key;
    // A mode text outside the known list does not survive a trip through run_settings and back: it
    // returns as the name of the fallback mode.
    key_mode = to_text(s.key_mode);
    hold_duration_ms = s.hold_duration_ms;
    hold_jitter_pct = s.hold_jitter_pct;
    interval_mode = to_text(s.interval_mode);
    interval_fixed = s.interval_fixed;
    interval_min = s.interval_min;
    interval_max = s.interval_max;
    smart_base = s.smart_base;
    smart_jitter_pct = s.smart_jitter_pct;
    max_presses = s.max_presses;
    max_runtime_seconds = s.max_runtime_seconds;
    start_key = s.start_key;
    pass_stop_key = s.pass_stop_key;
}

}  // namespace morvane
