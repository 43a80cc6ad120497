#pragma once
// How form text becomes settings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// Trimmed decimal number (point as separator whatever the locale), fraction
// cut toward zero, clamped to [mn, mx]; unreadable, infinite or NaN text
// gives default_value unclamped. Never fails.
std::int64_t clamp_int(std::string_view s, std::int64_t default_value, std::int64_t mn = 1,
                       std::int64_t mx = 999999);

// Comma-separated key names, each trimmed and lower-cased; empty pieces
// dropped. Never fails.
std::vector<std::string> parse_keys_list(std::optional<std::string_view> text);

// The UTF-8 text without Unicode white space at either end (ASCII blanks,
// tabs and line breaks, no-break spaces, ideographic space ...).
std::string_view trim_space(std::string_view utf8);

}  // namespace morvane
