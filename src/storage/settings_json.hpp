#pragma once
// The exact reader and writer of the settings file.
//
// Two kinds of value JSON text can hold but nlohmann::json cannot are kept
// as they were written, here and nowhere else:
// - an integer beyond 64 bits is held as a binary value (which no JSON text
//   gives) of subtype kBigIntegerSubtype holding its digits, and written back
//   as those digits;
// - a lone surrogate escape ("\ud800") is held in the string as the
//   surrogate's three-byte form (ED A0 80, as WTF-8 does), and written back
//   as the same escape.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvane {

// The platform's line end: "\r\n" on Windows, "\n" elsewhere.
std::string_view platform_line_end();

// Two-space indentation, ": ", all-ASCII escapes, the given line end, no line
// end after the last brace.
std::string write_settings_text(const nlohmann::ordered_json& doc,
                                std::string_view line_end = platform_line_end());

// Whether `bytes` are exactly what write_settings_text gives for `doc`,
// without building that text whole.
bool settings_text_is(const nlohmann::ordered_json& doc, std::string_view bytes,
                      std::string_view line_end = platform_line_end());

class SettingsReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Arrays and objects inside one another deeper than this make the text
// unreadable: every save writes each level indented one step further, so
// the file grows with the square of the depth.
inline constexpr int kMaxSettingsNesting = 10000;

// UTF-8 only, no byte-order mark, exactly one JSON value, last duplicate
// member wins, at most kMaxSettingsNesting levels. Throws SettingsReadError.
nlohmann::ordered_json read_settings_text(std::string_view bytes);

// An integer beyond 64 bits as the reader holds it; `digits` is its text
// ("-" and decimal digits).
inline constexpr std::uint64_t kBigIntegerSubtype = 0x4d;  // 'M'
nlohmann::ordered_json big_integer(std::string_view digits);
// The digits of such a value; nothing for any other value.
std::optional<std::string> big_integer_digits(const nlohmann::ordered_json& value);

}  // namespace morvane
