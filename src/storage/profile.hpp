#pragma once
// One named set of run settings, and its JSON form (the profile object).
// Only the JSON type's name is needed here; what works on values includes
// <nlohmann/json.hpp> itself.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace morvane {

using ordered_json = nlohmann::ordered_json;

struct Profile {
    std::string name = "Default";
    std::vector<std::string> keys;  // empty stands for the one key "e"
    std::string stop_key = "f12";
    std::string key_mode = "press";
    std::int64_t hold_duration_ms = 300;
    std::int64_t hold_jitter_pct = 0;
    std::string interval_mode = "fixed";
    std::int64_t interval_fixed = 13;
    std::int64_t interval_min = 10;
    std::int64_t interval_max = 18;
    std::int64_t smart_base = 13;
    std::int64_t smart_jitter_pct = 12;
    bool auto_start = false;

    ordered_json to_dict() const;
    // Never fails: values that cannot be converted fall back to safe values.
    static Profile from_dict(const ordered_json& obj);

    bool operator==(const Profile&) const = default;
};

}  // namespace morvane
