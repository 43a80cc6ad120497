#include "storage/platform.hpp"
#include "storage/settings_json.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvane {

std::string_view platform_line_end() { return "\n"; }

}  // namespace morvane

namespace morvane::detail {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// fsync of the folder makes a rename in it survive a power cut.
void sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // best effort: some file systems refuse fsync on folders
    ::close(fd);
}

std::error_code write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno != EINTR) return last_error();
        } else {
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    return {};
}

}  // namespace

std::optional<std::filesystem::path> appdata_folder() {
    const char* value = std::getenv("APPDATA");
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_folder() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    int rc = 0;
    while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result)) ==
           ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 || result == nullptr || result->pw_dir == nullptr || *result->pw_dir == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(result->pw_dir);
}

std::error_code write_new_file(const std::filesystem::path& file, std::string_view bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return last_error();
    std::error_code ec = write_all(fd, bytes);
    if (!ec && ::fsync(fd) != 0) ec = last_error();
    if (::close(fd) != 0 && !ec) ec = last_error();
    if (ec) ::unlink(file.c_str());
    return ec;
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Keep the permissions the user gave the old file.
    struct stat old {};
    if (::stat(to.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        ::chmod(from.c_str(), old.st_mode & 07777);
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    sync_folder(to.parent_path().empty() ? std::filesystem::path(".") : to.parent_path());
    return {};
}

std::error_code rename_to_new_name(const std::filesystem::path& from, const std::filesystem::path& to) {
    // A hard link cannot replace anything, so a copy already under `to` is
    // never lost.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        sync_folder(to.parent_path().empty() ? std::filesystem::path(".") : to.parent_path());
        return {};
    }
    if (errno == EEXIST) return std::make_error_code(std::errc::file_exists);
    // Some file systems (FAT, some network shares) and protected_hardlinks
    // refuse links; then look first and rename.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return std::make_error_code(std::errc::file_exists);
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    sync_folder(to.parent_path().empty() ? std::filesystem::path(".") : to.parent_path());
    return {};
}

std::error_code may_write(const std::filesystem::path& file) {
    // The effective ids decide, as they would for an open() for writing.
    if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0) return {};
    if (errno == ENOENT) return {};
    return last_error();
}

std::error_code write_in_place(const std::filesystem::path& file, std::string_view bytes) {
    // No O_TRUNC: the bytes go over the old ones first and the file is cut
    // after, so a full disk fails the write without emptying the file first.
    // O_NONBLOCK makes a FIFO in its place fail instead of waiting for a reader.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) return last_error();
    std::error_code ec = write_all(fd, bytes);
    if (!ec && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) ec = last_error();
    if (!ec && ::fsync(fd) != 0) ec = last_error();
    if (::close(fd) != 0 && !ec) ec = last_error();
    return ec;
}

bool is_permission_error(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

}  // namespace morvane::detail
