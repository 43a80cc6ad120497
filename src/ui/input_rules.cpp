/*
 * Turns the text of a form into RunSettings or a Profile, and modes and key lists back into text.
 * read_form does the main work: number fields go through clamp_int, the key list through
 * parse_keys_list, and single keys and mode names through folded_text, all of which trim with
 * trim_space. A number that cannot be read falls back to its value in run_defaults, whereas an
 * empty key list or stop key throws ValidationError.
 */
#include "ui/input_rules.hpp"

#include "base/text.hpp"

#include <QStringList>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace morvane {

namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length in bytes of the white-space character at the front of s, or 0.
std::size_t leading_space_len(std::string_view s) {
    // The size is in bytes, not characters, so trim_space can cut by it without splitting a
    // multi-byte character; 0 ends its loop.
    const auto c = first_char(s);
    return c && is_unicode_space(c->code_point) ? c->size : 0;
}

// Length in bytes of the white-space character at the end of s, or 0.
std::size_t trailing_space_len(std::string_view s) {
    const auto c = last_char(s);
    return c && is_unicode_space(c->code_point) ? c->size : 0;
}

// For text that from_chars reported out of range: does its magnitude lie
// above 1 (overflow) rather than below (underflow to zero)? The text is
// known to be digits, an optional point and fraction, and an optional
// exponent.
bool magnitude_above_one(std::string_view t) {
    // Adds the decimal position of the first non-zero digit to the written exponent and looks at
    // the sign of the sum. "123e-400" gives 2 - 400 = -398, an underflow; "0.001e400" gives -3 +
    // 400 = 397, an overflow.
    std::size_t i = 0;
    std::int64_t order = 0;  // decimal exponent of the first non-zero digit
    bool found = false;
    std::int64_t int_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        if (found || t[i] != '0') {
            found = true;
            ++int_digits;
        }
        ++i;
    }
    if (found) {
        order = int_digits - 1;
    } else if (i < t.size() && t[i] == '.') {
        ++i;
        std::int64_t zeros = 0;
        while (i < t.size() && t[i] == '0') {
            ++zeros;
            ++i;
        }
        order = -(zeros + 1);
    }
    while (i < t.size() && t[i] != 'e' && t[i] != 'E') ++i;
    std::int64_t exponent = 0;
    if (i < t.size()) {
        ++i;
        bool negative = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
        constexpr std::int64_t cap = 1'000'000'000;  // far beyond any double exponent
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            // Digits past the cap are skipped, so a very long exponent stays below ten billion and
            // cannot overflow the integer.
            if (exponent < cap) exponent = exponent * 10 + (t[i] - '0');
            ++i;
        }
        if (negative) exponent = -exponent;
    }
    return order + exponent >= 0;
}

const char* const kKeysEmpty = "Keys list cannot be empty. Example: e, space, f1";
const char* const kStopEmpty = "Stop key cannot be empty. Example: f12";

}  // namespace

std::string folded_text(const QString& text) {
    const std::string raw = text.toStdString();
    return unicode_lower(trim_space(raw));
}

// The keys are checked before the stop key, so a form with both empty reports the keys. An unknown
// mode name becomes press or fixed instead of an error, and the start key may stay empty.
RunSettings read_form(const FormText& t) {
    const RunSettings& d = run_defaults();
    RunSettings v;
    v.keys = parse_keys_list(t.keys.toStdString());
    if (v.keys.empty()) throw ValidationError(kKeysEmpty);
    v.stop_key = folded_text(t.stop_key);
    if (v.stop_key.empty()) throw ValidationError(kStopEmpty);
    v.key_mode = key_mode_named(folded_text(t.key_mode)).value_or(KeyMode::press);
    v.hold_duration_ms = clamp_int(t.hold_duration_ms.toStdString(), d.hold_duration_ms, 1, 600000);
    v.hold_jitter_pct = clamp_int(t.hold_jitter_pct.toStdString(), d.hold_jitter_pct, 0, 80);
    v.interval_mode = interval_mode_named(folded_text(t.interval_mode)).value_or(IntervalMode::fixed);
    v.interval_fixed = clamp_int(t.interval_fixed.toStdString(), d.interval_fixed, 1, 999999);
    // Must be set before interval_max, which takes it as lower bound: a minimum of 500 with a
    // maximum of 200 yields 500 for both.
    v.interval_min = clamp_int(t.interval_min.toStdString(), d.interval_min, 1, 999999);
    // Bounded below by the clamped minimum; its default is not.
    v.interval_max = clamp_int(t.interval_max.toStdString(), d.interval_max, v.interval_min, 999999);
    v.smart_base = clamp_int(t.smart_base.toStdString(), d.smart_base, 1, 999999);
    v.smart_jitter_pct = clamp_int(t.smart_jitter_pct.toStdString(), d.smart_jitter_pct, 0, 80);
    v.max_presses = clamp_int(t.max_presses.toStdString(), d.max_presses, 0, kMostPressesLimit);
    v.max_runtime_seconds = clamp_int(t.max_runtime_seconds.toStdString(), d.max_runtime_seconds, 0, kMostRuntimeLimitSeconds);
    v.start_key = folded_text(t.start_key);
    v.pass_stop_key = t.pass_stop_key;
    return v;
}

// A ValidationError from read_form passes through to the caller, so no half-filled profile is
// returned.
Profile read_profile(const FormText& t, const QString& name) {
    Profile p;
    p.name = name.toStdString();
    p.set_run_settings(read_form(t));
    p.auto_start = t.auto_start;
    return p;
}

QString mode_text(KeyMode m) { return QString::fromLatin1(to_text(m)); }
QString mode_text(IntervalMode m) { return QString::fromLatin1(to_text(m)); }

QString join_keys(const std::vector<std::string>& keys) {
    QStringList parts;
    // An empty list is shown as the default keys, not as an empty string.
    for (const auto& k : keys.empty() ? run_defaults().keys : keys) parts << QString::fromStdString(k);
    return parts.join(QStringLiteral(", "));
}

// The result points into the caller's text, which must outlive it.
std::string_view trim_space(std::string_view s) {
    while (std::size_t n = leading_space_len(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_space_len(s)) s.remove_suffix(n);
    return s;
}

std::int64_t clamp_int(std::string_view s, std::int64_t default_value, std::int64_t mn,
                       std::int64_t mx) {
    std::string_view t = trim_space(s);
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    // from_chars would take a second sign ("+-5") or a leading '+' itself.
    if (t.empty() || t.front() == '+' || t.front() == '-') return default_value;

    double value = 0;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value,
                                           std::chars_format::general);
    // The number must use up the whole text, so "12ms" gives the default rather than 12.
    if (ptr != t.data() + t.size()) return default_value;
    if (ec == std::errc::result_out_of_range) {
        if (magnitude_above_one(t)) return default_value;  // overflow: infinite
        value = 0;                                          // underflow: zero
    } else if (ec != std::errc{}) {
        return default_value;
    }
    // from_chars also accepts "inf" and "nan", which have no integer value.
    if (!std::isfinite(value)) return default_value;
    if (negative) value = -value;

    // Compare in double first: 1e300 must clamp, not overflow a conversion.
    const double whole = std::trunc(value);
    // Two to the 63rd is exact as a double and is the first value too large for int64, hence >=
    // here but a strict < on the negative side, where the bound itself still fits. The fraction is
    // already cut off, so "2.9" counts as 2.
    constexpr double two63 = 9223372036854775808.0;
    if (whole >= two63) return mx;
    if (whole < -two63) return mn;
    const auto n = static_cast<std::int64_t>(whole);
    if (n < mn) return mn;
    if (n > mx) return mx;
    return n;
}

std::vector<std::string> parse_keys_list(std::optional<std::string_view> text) {
    std::vector<std::string> keys;
    const std::string_view all = trim_space(text.value_or(std::string_view{}));
    if (all.empty()) return keys;
    std::size_t pos = 0;
    while (true) {
        const std::size_t comma = all.find(',', pos);
        const std::string_view piece =
            trim_space(all.substr(pos, comma == std::string_view::npos ? all.npos : comma - pos));
        // Blank pieces are dropped while order and duplicates stay: "E, ,f1,e" gives e, f1, e.
        // Text of commas alone therefore returns an empty list, which read_form rejects.
        if (!piece.empty()) keys.push_back(unicode_lower(piece));
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return keys;
}

}  // namespace morvane
