// STUB
#include "input_rules.hpp"
namespace morvane {
std::int64_t clamp_int(std::string_view, std::int64_t d, std::int64_t, std::int64_t) { return d; }
std::vector<std::string> parse_keys_list(std::optional<std::string_view>) { return {}; }
}  // namespace morvane
