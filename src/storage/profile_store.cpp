#include "profile_store.hpp"

#include "platform.hpp"
#include "settings_json.hpp"

#include "base/error_message.hpp"
#include "base/local_time.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <system_error>

namespace morvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "profiles.json";
constexpr const char* kTempPrefix = "profiles.json.tmp-";
constexpr const char* kDamagedPrefix = "profiles.json.damaged-";

// Held while a save writes and renames.
std::timed_mutex g_saving;

// Paths travel as UTF-8 text; std::filesystem::path does the conversion to
// the platform's own form (UTF-16 on Windows).
fs::path path_from_utf8(const std::string& s) {
    return fs::path(std::u8string(s.begin(), s.end()));
}

std::string path_to_utf8(const fs::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

std::string quoted(const fs::path& p) { return "'" + path_to_utf8(p) + "'"; }

[[noreturn]] void fail(const std::string& what, const fs::path& p, const std::error_code& ec) {
    throw StorageError(what + " " + quoted(p) + ": " + error_message(ec));
}

ordered_json empty_document() {
    ordered_json doc = ordered_json::object();
    doc["active"] = "Default";
    doc["profiles"] = ordered_json::object();
    return doc;
}

ordered_json default_profile_object() {
    Profile p;
    p.name = "Default";
    p.keys = run_defaults().keys;
    return p.to_dict();
}

std::string random_suffix() {
    static std::mt19937_64 rng{std::random_device{}()};
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
    return buf;
}

// The file a save replaces: where profiles.json leads when the user made it
// a link, so that the link survives; also when nothing is there yet, so that
// the save makes the file the link names. Links in links are followed, each
// read from the folder it is in.
fs::path write_target(const fs::path& file) {
    fs::path at = file;
    // A loop of links ends here; the status of the path reports it.
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(at, ec))) return at;
        const fs::path next = fs::read_symlink(at, ec);
        if (ec) return at;
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return at;
}

// What stands where the settings file should be, when it is no file.
std::string kind_of(const fs::file_status& status) {
    switch (status.type()) {
        case fs::file_type::directory: return "a folder";
        case fs::file_type::fifo: return "a FIFO (named pipe)";
        case fs::file_type::socket: return "a socket";
        case fs::file_type::block:
        case fs::file_type::character: return "a device";
        default: return "not a regular file";
    }
}

// Something other than a file in the file's place is never replaced (nor
// read: a FIFO would block), and nothing is written beside it.
[[noreturn]] void refuse_non_file(const fs::path& p, const fs::file_status& status) {
    throw StorageError("Cannot use the settings file " + quoted(p) + ": it is " + kind_of(status) +
                       ", not a file, and is left alone. Move it away to start with a fresh file.");
}

// The status of the settings file, following links; throws when it cannot
// be known (a loop of links, a folder on the way that may not be entered).
fs::file_status settings_file_status(const fs::path& file, const char* what) {
    std::error_code ec;
    const fs::file_status status = fs::status(file, ec);
    if (status.type() == fs::file_type::none) fail(what, file, ec);
    return status;
}

// Writes `bytes` to a new temporary file in `folder`, returning its name.
std::error_code write_temp_file(const fs::path& folder, std::string_view bytes, fs::path& temp) {
    std::error_code ec;
    for (int attempt = 0; attempt < 16; ++attempt) {
        temp = folder / (kTempPrefix + random_suffix());
        ec = detail::write_new_file(temp, bytes);
        if (ec != std::errc::file_exists) break;
    }
    return ec;
}

// Writes `bytes` to a fresh temporary file beside `target` and renames it
// over `target`, so that a crash, a kill or a full disk leaves the old file or
// the new one, never a cut-off one. A file the user made read-only is not
// replaced. In a folder that lets no new file be made, the file is written in
// place instead: not atomic, but it keeps a writable file in a read-only
// folder usable.
void replace_atomically(const fs::path& target, std::string_view bytes) {
    const fs::file_status status = settings_file_status(target, "Cannot write the settings file");
    if (fs::exists(status) && !fs::is_regular_file(status)) refuse_non_file(target, status);
    std::error_code ec = detail::may_write(target);
    if (ec) fail("Cannot write the settings file", target, ec);
    fs::path temp;
    ec = write_temp_file(target.parent_path(), bytes, temp);
    if (detail::is_permission_error(ec)) {
        ec = detail::write_in_place(target, bytes);
        if (ec) fail("Cannot write the settings file", target, ec);
        return;
    }
    if (ec) fail("Cannot write the settings file", target, ec);
    ec = detail::replace_file(temp, target);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        fail("Cannot write the settings file", target, ec);
    }
}

// Leftovers of a save that was killed between writing and renaming.
void remove_stale_temp_files(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_to_utf8(it->path().filename());
        if (name.rfind(kTempPrefix, 0) == 0) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

std::optional<std::string> read_whole_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // In one read at the size the file has; what it gained meanwhile after.
    std::string bytes;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (!ec && size > 0 && size < (std::uintmax_t(1) << 40)) {
        bytes.resize(static_cast<std::size_t>(size));
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        if (in.bad()) return std::nullopt;
        if (bytes.size() < size) return bytes;  // it shrank: the end is reached
        in.clear();
    }
    bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::string timestamp_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const std::tm t = local_tm(now);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

// Before a damaged file is replaced, its bytes go to
// profiles.json.damaged-YYYYMMDD-HHMMSS beside it (with -2, -3... when that
// name is taken), so that a slip in a hand edit never destroys the profiles.
// An empty file holds nothing worth a copy. The copy is written to a
// temporary file first and then given its name, which never replaces an
// existing copy, so a kill mid-copy leaves no cut-off copy behind. `bytes` is
// absent when the file could not be read; it is then moved aside whole
// instead. Throws StorageError, leaving the file untouched, when no copy can
// be kept.
void keep_damaged_file(const fs::path& file, const std::optional<std::string>& bytes) {
    if (bytes && bytes->empty()) return;  // nothing to keep
    const fs::path folder = file.parent_path();
    const std::string stem = kDamagedPrefix + timestamp_now();
    const fs::path source = bytes ? fs::path() : write_target(file);
    fs::path temp;
    if (bytes) {
        // A read-only file will not be replaced, so it needs no copy; one per
        // start would pile up.
        if (const std::error_code ec = detail::may_write(write_target(file))) {
            fail("Cannot write the settings file", file, ec);
        }
        const std::error_code ec = write_temp_file(folder, *bytes, temp);
        if (ec) {
            throw StorageError("Cannot keep a copy of the damaged settings file " + quoted(file) + ": " +
                               error_message(ec));
        }
    }
    for (int n = 1; n <= 1000; ++n) {
        const fs::path backup = folder / (n == 1 ? stem : stem + "-" + std::to_string(n));
        const std::error_code ec = detail::rename_to_new_name(bytes ? temp : source, backup);
        if (ec == std::errc::file_exists) continue;
        if (ec) {
            std::error_code ignored;
            if (bytes) fs::remove(temp, ignored);
            throw StorageError("Cannot keep a copy of the damaged settings file " + quoted(file) +
                               " as " + quoted(backup) + ": " + error_message(ec));
        }
        return;
    }
    std::error_code ignored;
    if (bytes) fs::remove(temp, ignored);
    throw StorageError("Cannot keep a copy of the damaged settings file " + quoted(file) +
                       ": too many copies from the same second");
}

bool acceptable(const ordered_json& doc) {
    if (!doc.is_object()) return false;
    const auto it = doc.find("profiles");
    return it != doc.end() && it->is_object();
}

bool names_profile(const ordered_json& doc, const ordered_json& name) {
    if (!name.is_string()) return false;
    const auto profiles = doc.find("profiles");
    return profiles != doc.end() && profiles->is_object() &&
           profiles->contains(name.get_ref<const std::string&>());
}

}  // namespace

std::string get_base_dir() {
    if (auto appdata = detail::appdata_folder()) return path_to_utf8(*appdata);
    if (auto home = detail::home_folder()) return path_to_utf8(*home);
    throw StorageError(
        "Cannot find a folder for the settings: APPDATA is not set and the home folder is unknown");
}

std::string get_app_dir(const std::string& app_name) {
    const fs::path dir = path_from_utf8(get_base_dir()) / path_from_utf8(app_name);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) {
        const bool is_folder = fs::is_directory(dir, ec);
        if (!ec && !is_folder) ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) fail("Cannot create the settings folder", dir, ec);
    return path_to_utf8(dir);
}

std::string get_config_path() { return path_to_utf8(path_from_utf8(get_app_dir()) / kFileName); }

ProfileStore::ProfileStore() : ProfileStore(get_config_path()) {}

ProfileStore::ProfileStore(std::string path) : _path(std::move(path)), _data(empty_document()) { _load(); }

void ProfileStore::_load() {
    const fs::path file = path_from_utf8(_path);
    const fs::file_status status = settings_file_status(file, "Cannot read the settings file");
    if (fs::exists(status) && !fs::is_regular_file(status)) refuse_non_file(file, status);

    remove_stale_temp_files(file.parent_path());
    std::optional<std::string> bytes;
    if (!fs::exists(status)) {
        // First start (or the file was removed): the current document, which
        // at construction is the empty one, gains the Default profile.
        if (!acceptable(_data)) _data = empty_document();
    } else {
        bytes = read_whole_file(file);
        std::optional<ordered_json> doc;
        if (bytes) {
            try {
                doc = read_settings_text(*bytes);
            } catch (const SettingsReadError&) {
                doc.reset();
            }
        }
        if (doc && acceptable(*doc)) {
            _data = std::move(*doc);
        } else {
            keep_damaged_file(file, bytes);
            bytes.reset();
            _data = empty_document();
        }
    }

    auto& profiles = _data["profiles"];
    if (!profiles.contains("Default")) profiles["Default"] = default_profile_object();
    const auto active = _data.find("active");
    if (active == _data.end() || !names_profile(_data, *active)) {
        _data["active"] = "Default";  // replaces at its place, or appends
    }
    if (bytes && settings_text_is(_data, *bytes)) {
        // The file holds these bytes already: rewriting them would change
        // nothing a reader can see. A file the save could not replace still
        // fails the start, as the rewrite would have.
        const fs::path target = write_target(file);
        if (const std::error_code ec = detail::may_write(target)) fail("Cannot write the settings file", target, ec);
        return;
    }
    _save();
}

bool wait_for_saves(std::chrono::milliseconds timeout) {
    std::unique_lock lock(g_saving, std::defer_lock);
    return lock.try_lock_for(timeout);
}

void ProfileStore::_save() {
    std::lock_guard saving(g_saving);
    replace_atomically(write_target(path_from_utf8(_path)), write_settings_text(_data));
}

std::vector<std::string> ProfileStore::list_profiles() const {
    std::vector<std::string> names;
    const auto it = _data.find("profiles");
    if (it == _data.end() || !it->is_object()) return names;
    names.reserve(it->size());
    for (const auto& [name, value] : it->items()) names.push_back(name);
    // Byte order of UTF-8 is code-point order; std::string compares bytes as
    // unsigned.
    std::sort(names.begin(), names.end());
    return names;
}

std::string ProfileStore::get_active_name() const {
    const auto it = _data.find("active");
    if (it != _data.end() && it->is_string()) return it->get<std::string>();
    return "Default";
}

void ProfileStore::set_active(const std::string& name) {
    if (!names_profile(_data, name)) return;
    _data["active"] = name;
    _save();
}

Profile ProfileStore::get_profile(const std::string& name) const {
    const auto profiles = _data.find("profiles");
    if (profiles == _data.end() || !profiles->is_object()) return Profile::from_dict(ordered_json());
    auto it = profiles->find(name);
    if (it == profiles->end()) it = profiles->find("Default");
    if (it == profiles->end()) return Profile::from_dict(ordered_json());
    return Profile::from_dict(*it);
}

void ProfileStore::upsert_profile(const Profile& profile) {
    _data["profiles"][profile.name] = profile.to_dict();
    const auto active = _data.find("active");
    if (active == _data.end() || !names_profile(_data, *active)) _data["active"] = profile.name;
    _save();
}

void ProfileStore::delete_profile(const std::string& name) {
    if (name == "Default") return;
    const auto profiles = _data.find("profiles");
    if (profiles == _data.end() || !profiles->is_object() || !profiles->contains(name)) return;
    profiles->erase(name);
    const auto active = _data.find("active");
    if (active != _data.end() && active->is_string() && active->get_ref<const std::string&>() == name) {
        *active = "Default";
    }
    _save();
}

}  // namespace morvane
