#pragma once
// How form text becomes settings: the one rule set of the settings form.

#include "engine/run_settings.hpp"
#include "storage/profile.hpp"

#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// The settings form's text, field by field, as the user typed it.
struct FormText {
    QString keys, stop_key, key_mode, hold_duration_ms, hold_jitter_pct, interval_mode;
    QString interval_fixed, interval_min, interval_max, smart_base, smart_jitter_pct;
    bool auto_start = false;
    QString max_presses, max_runtime_seconds, start_key;
    bool pass_stop_key = false;
};

// A form the rules refuse: an empty key list or an empty stop key. The
// message is shown to the user.
class ValidationError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A mode's text as the rule set reads it: without white space at either end
// and lower-cased.
std::string folded_text(const QString& text);

// The form's run settings after validation and clamping. The rule set in
// its order: keys and stop key trimmed and lower-cased (an empty list or
// stop key throws ValidationError before anything else is read), modes
// folded and outside their lists made press and fixed, numbers through
// clamp_int within their bounds (the maximum at least the clamped minimum),
// an unreadable number the setting's default; the run limits 0 (none) to
// their largest, and the start key trimmed and lower-cased, empty for none.
RunSettings read_form(const FormText& text);

// What SAVE writes of the form: its run settings as read_form reads them,
// and auto-start, as the profile `name`.
Profile read_profile(const FormText& text, const QString& name);

// Trimmed decimal number (point as separator whatever the locale), fraction
// cut toward zero, clamped to [mn, mx]; unreadable, infinite or NaN text
// gives default_value unclamped. Never fails.
std::int64_t clamp_int(std::string_view s, std::int64_t default_value, std::int64_t mn = 1,
                       std::int64_t mx = 999999);

// A mode as the form shows it: its name as the file spells it.
QString mode_text(KeyMode m);
QString mode_text(IntervalMode m);

// The key names as the form shows them, joined by ", "; an empty list
// stands for the default keys.
QString join_keys(const std::vector<std::string>& keys);

// Comma-separated key names, each trimmed and lower-cased; empty pieces
// dropped. Never fails.
std::vector<std::string> parse_keys_list(std::optional<std::string_view> text);

// The UTF-8 text without Unicode white space at either end (ASCII blanks,
// tabs and line breaks, no-break spaces, ideographic space ...).
std::string_view trim_space(std::string_view utf8);

}  // namespace morvane
