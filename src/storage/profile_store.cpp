// STUB
#include "profile_store.hpp"
namespace morvane {
std::string get_app_dir(const std::string& a) { return a; }
std::string get_config_path() { return "profiles.json"; }
ProfileStore::ProfileStore() {}
void ProfileStore::load() {}
void ProfileStore::save() {}
std::vector<std::string> ProfileStore::list_profiles() const { return {"Default"}; }
std::string ProfileStore::get_active_name() const { return "Default"; }
void ProfileStore::set_active(const std::string&) {}
Profile ProfileStore::get_profile(const std::string&) const { return {}; }
void ProfileStore::upsert_profile(const Profile&) {}
void ProfileStore::delete_profile(const std::string&) {}
}  // namespace morvane
