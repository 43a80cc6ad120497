// STUB
#include "profile.hpp"
namespace morvane {
ordered_json Profile::to_dict() const { return ordered_json::object(); }
Profile Profile::from_dict(const ordered_json&) { return {}; }
}  // namespace morvane
