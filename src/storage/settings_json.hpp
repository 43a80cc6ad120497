#pragma once
// The exact reader and writer of the settings file.

#include <nlohmann/json_fwd.hpp>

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

class SettingsReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// UTF-8 only, no byte-order mark, exactly one JSON value, last duplicate
// member wins. Throws SettingsReadError.
nlohmann::ordered_json read_settings_text(std::string_view bytes);

}  // namespace morvane
