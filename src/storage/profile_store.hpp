#pragma once
// All profiles of the user, held in memory and written through to
// profiles.json after every change.

#include "profile.hpp"

#include <nlohmann/json.hpp>  // the document is held by value

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvane {

// A folder or write error; the message names the path and the reason.
class StorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The base folder: APPDATA when set and not empty, else the user's home
// folder as the platform reports it. Creates nothing. Throws StorageError
// when neither is known.
std::string get_base_dir();

// Paths are UTF-8 text.
// The folder app_name under APPDATA (when set and not empty) or the home
// folder, created with its parents. Throws StorageError.
std::string get_app_dir(const std::string& app_name = "Morvane");
std::string get_config_path();

// Waits until no save of any store is under way (another thread may be in
// the middle of one), for at most `timeout`; whether none is. For the end of
// a Windows session, when the process may end as soon as the handler
// returns.
bool wait_for_saves(std::chrono::milliseconds timeout);

// Every operation that changes a profile or the active name rewrites the
// file whole, also when nothing changed; one that writes throws StorageError
// when the write fails, and the change stays in memory for the next write.
class ProfileStore {
public:
    // Finds, repairs and rewrites the settings file (not when it holds the
    // bytes the rewrite would write).
    ProfileStore();
    // The same for the settings file at `path` (get_config_path()'s), which
    // is then not looked up: that reads the environment.
    explicit ProfileStore(std::string path);

    std::vector<std::string> list_profiles() const;
    std::string get_active_name() const;
    void set_active(const std::string& name);
    Profile get_profile(const std::string& name) const;
    void upsert_profile(const Profile& profile);
    void delete_profile(const std::string& name);

private:
    void _load();
    void _save();

    std::string _path;  // of the settings file, fixed when the store is made
    ordered_json _data;
};

}  // namespace morvane
