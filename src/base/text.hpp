#pragma once
// Text helpers shared by storage and the window.

#include <string>
#include <string_view>

namespace morvane {

// Full Unicode lower-case mapping of a UTF-8 text ("F12" -> "f12").
std::string unicode_lower(std::string_view utf8);

}  // namespace morvane
