// STUB
#include "text.hpp"
namespace morvane {
std::string unicode_lower(std::string_view s) { return std::string(s); }
}  // namespace morvane
