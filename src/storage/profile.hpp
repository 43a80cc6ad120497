#pragma once
// One named set of run settings, and its JSON form (the profile object).
// Only the JSON type's name is needed here; what works on values includes
// <nlohmann/json.hpp> itself.

#include "engine/run_settings.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace morvane {

using ordered_json = nlohmann::ordered_json;

// The record keeps the modes as the file spells them, also texts outside
// their lists, which the form shows as stored; the run settings' defaults
// are its own.
struct Profile {
    std::string name = "Default";
    std::vector<std::string> keys;  // empty stands for the default keys
    std::string stop_key = run_defaults().stop_key;
    std::string key_mode{to_text(run_defaults().key_mode)};
    std::int64_t hold_duration_ms = run_defaults().hold_duration_ms;
    std::int64_t hold_jitter_pct = run_defaults().hold_jitter_pct;
    std::string interval_mode{to_text(run_defaults().interval_mode)};
    std::int64_t interval_fixed = run_defaults().interval_fixed;
    std::int64_t interval_min = run_defaults().interval_min;
    std::int64_t interval_max = run_defaults().interval_max;
    std::int64_t smart_base = run_defaults().smart_base;
    std::int64_t smart_jitter_pct = run_defaults().smart_jitter_pct;
    bool auto_start = false;
    // Written after the members above, and only when set (not 0, not
    // empty, true), so that a profile that uses none of them is written as
    // before they existed.
    std::int64_t max_presses = run_defaults().max_presses;
    std::int64_t max_runtime_seconds = run_defaults().max_runtime_seconds;
    std::string start_key = run_defaults().start_key;
    bool pass_stop_key = run_defaults().pass_stop_key;

    ordered_json to_dict() const;
    // Never fails: values that cannot be converted fall back to safe values.
    static Profile from_dict(const ordered_json& obj);

    // What a run of this profile does, unchecked as the record is: an
    // empty key list is the default keys, a key mode other than "press" and
    // "hold" taps, an interval mode other than "fixed" and "random" draws
    // as "smart".
    RunSettings run_settings() const;
    // The run settings from `s`, the modes by their names; the name and
    // auto_start stay.
    void set_run_settings(const RunSettings& s);

    bool operator==(const Profile&) const = default;
};

}  // namespace morvane
