#pragma once
// A private APPDATA for one test (POSIX: mkdtemp and setenv).

#include "storage_test_support.hpp"

#include <cstdlib>
#include <optional>
#include <stdexcept>

#include <unistd.h>

namespace morvane::test {

// A fresh temporary folder set as APPDATA for the length of one test.
class TempAppData {
public:
    TempAppData() {
        std::string tmpl = (fs::temp_directory_path() / "morvane-storage-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = tmpl;
        if (const char* old = std::getenv("APPDATA")) saved = old;
        ::setenv("APPDATA", appdata().c_str(), 1);
    }
    ~TempAppData() {
        if (saved) {
            ::setenv("APPDATA", saved->c_str(), 1);
        } else {
            ::unsetenv("APPDATA");
        }
        std::error_code ec;
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root, ec);
    }
    TempAppData(const TempAppData&) = delete;
    TempAppData& operator=(const TempAppData&) = delete;

    fs::path appdata() const { return root / "appdata"; }
    fs::path folder() const { return appdata() / "Morvane"; }
    fs::path file() const { return folder() / "profiles.json"; }

    // Places `bytes` as the settings file, creating the folder.
    void put_file(std::string_view bytes) const {
        fs::create_directories(folder());
        write_bytes(file(), bytes);
    }

    fs::path root;

private:
    std::optional<std::string> saved;
};

}  // namespace morvane::test
