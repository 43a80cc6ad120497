#pragma once
// The few file-system and environment services that differ between Windows
// and POSIX. One implementation per platform, chosen by CMake. Internal to
// the storage library.

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace morvane::detail {

// APPDATA when it is set and not empty.
std::optional<std::filesystem::path> appdata_folder();

// The user's home folder as the platform's user database reports it (not an
// environment variable), or nothing when it knows none.
std::optional<std::filesystem::path> home_folder();

// Creates `file`, which must not exist yet, writes `bytes`, flushes them to
// the disk and closes it. Returns std::errc::file_exists when the name is
// taken; on any other error nothing is left behind.
std::error_code write_new_file(const std::filesystem::path& file, std::string_view bytes);

// Renames `from` over `to` in one step (replacing `to`) and makes the rename
// itself durable.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to`, which must not exist: std::errc::file_exists when
// the name is taken, and then nothing is replaced.
std::error_code rename_to_new_name(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether this process may write `file` as it is: no error when it may, or
// when nothing exists there yet; std::errc::permission_denied (or the
// platform's reason) when the user made it read-only.
std::error_code may_write(const std::filesystem::path& file);

// Writes `bytes` over the existing content of `file` (creating it when it is
// missing), cuts it to their length and flushes it to the disk. Not atomic:
// only for a folder in which no new file can be made.
std::error_code write_in_place(const std::filesystem::path& file, std::string_view bytes);

// The error a folder gives when it lets no new file be made in it.
bool is_permission_error(const std::error_code& ec);

}  // namespace morvane::detail
