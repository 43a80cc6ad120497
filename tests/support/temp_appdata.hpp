#pragma once
// Folders and environment of a test's own: an environment variable set for
// a while and put back as it was, a fresh temporary folder removed at the
// end, and such a folder set as APPDATA, where the program keeps its
// settings. POSIX and Windows; no Qt, so that every test can use it.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#if defined(_WIN32)
#include "support/win32.hpp"
#else
#include <unistd.h>
#endif

namespace morvane::testing {

namespace fs = std::filesystem;

// A value as the platform's environment holds it: bytes on POSIX, UTF-16 on
// Windows (the ANSI code page cannot hold every folder name).
using EnvValue = fs::path::string_type;

inline std::optional<EnvValue> get_env(const char* name) {
#if defined(_WIN32)
    const std::wstring wide(name, name + std::strlen(name));
    const DWORD needed = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (needed == 0) return std::nullopt;
    std::wstring value(needed, L'\0');
    value.resize(GetEnvironmentVariableW(wide.c_str(), value.data(), needed));
    return value;
#else
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return EnvValue(value);
#endif
}

// Sets `name` to `value`, or removes it when there is none.
inline void set_env(const char* name, const std::optional<EnvValue>& value) {
#if defined(_WIN32)
    const std::wstring wide(name, name + std::strlen(name));
    // The C runtime keeps a copy of its own, which getenv and Qt read; there
    // an empty value removes the variable, so the system's copy, which the
    // program reads, is written last.
    _wputenv_s(wide.c_str(), value ? value->c_str() : L"");
    SetEnvironmentVariableW(wide.c_str(), value ? value->c_str() : nullptr);
#else
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
#endif
}

// An environment variable set (or removed) while the object lives.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<EnvValue>& value) : _name(name), _saved(get_env(name)) {
        set_env(_name, value);
    }
    ~ScopedEnv() { set_env(_name, _saved); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* _name;
    std::optional<EnvValue> _saved;
};

// A fresh, empty folder under the system's temporary folder, removed with
// everything in it at the end, also what a test made read-only.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "morvane-test") {
#if defined(_WIN32)
        static std::atomic<unsigned> serial{0};
        _path = fs::temp_directory_path() / (prefix + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                                             std::to_string(GetTickCount64()) + "-" + std::to_string(serial++));
        std::error_code ec;
        if (!fs::create_directory(_path, ec)) throw std::runtime_error("cannot create " + _path.string());
#else
        std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
        _path = tmpl;
#endif
    }
    ~TempFolder() {
        std::error_code ec;
        fs::permissions(_path, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto it = fs::recursive_directory_iterator(_path, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(_path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const fs::path& path() const { return _path; }
    std::string str() const { return _path.string(); }

private:
    fs::path _path;
};

// The whole of a file, or nothing when it cannot be read.
inline std::optional<std::string> file_contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A temporary folder `leaf` inside a fresh one, set as APPDATA while the
// object lives; APPDATA is put back as it was before the folder goes.
class TempAppData {
public:
    explicit TempAppData(const fs::path& leaf = "appdata")
        : _root("morvane-appdata"), _appdata(make(_root.path() / leaf)), _env("APPDATA", _appdata.native()) {}

    // The fresh folder that holds APPDATA, for whatever else a test needs.
    const fs::path& root() const { return _root.path(); }
    const fs::path& appdata() const { return _appdata; }
    fs::path folder() const { return _appdata / "Morvane"; }
    fs::path file() const { return folder() / "profiles.json"; }
    bool ok() const { return fs::is_directory(_appdata); }

    // Places `bytes` as the settings file, creating its folder.
    void put_file(std::string_view bytes) const {
        fs::create_directories(folder());
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + file().string());
    }
    // The settings file's bytes; empty when there is no file.
    std::string file_bytes() const { return file_contents(file()).value_or(std::string()); }

private:
    static fs::path make(const fs::path& p) {
        fs::create_directories(p);
        return p;
    }

    TempFolder _root;
    fs::path _appdata;
    ScopedEnv _env;
};

}  // namespace morvane::testing
