// libFuzzer target over the store's start: whatever bytes profiles.json
// holds, making a store must not crash, must leave "profiles" holding
// "Default" and "active" naming a profile, and must write a file that reads
// back to the document in memory. Every profile must convert to a record.

#include "storage/profile_store.hpp"
#include "storage/settings_json.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

namespace {

fs::path g_folder;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A memory-backed folder keeps the flushes of every save cheap.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "morvane-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) broken("mkdtemp");
    ::setenv("APPDATA", tmpl.c_str(), 1);
    g_folder = fs::path(tmpl) / "Morvane";
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_folder.parent_path(), ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::error_code ec;
    fs::remove_all(g_folder, ec);
    fs::create_directories(g_folder);
    const fs::path file = g_folder / "profiles.json";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    // The reader builds documents itself; whatever it accepts, the
    // library's own reader must read to the same document, members in the
    // same order, and whatever the library refuses, it must refuse.
    {
        const std::string_view bytes(reinterpret_cast<const char*>(data), size);
        std::optional<morvane::ordered_json> ours, theirs;
        try {
            ours = morvane::read_settings_text(bytes);
        } catch (const morvane::SettingsReadError&) {
        }
        try {
            theirs = morvane::ordered_json::parse(bytes.begin(), bytes.end());
        } catch (const morvane::ordered_json::exception&) {
        }
        if (ours && !theirs) broken("reader accepts what the library refuses");
        if (ours && ours->dump() != theirs->dump()) broken("reader and library disagree");
    }

    morvane::ProfileStore store;

    const auto& doc = store.data;
    if (!doc.is_object()) broken("document is not an object");
    const auto profiles = doc.find("profiles");
    if (profiles == doc.end() || !profiles->is_object()) broken("no profiles object");
    if (!profiles->contains("Default")) broken("no Default profile");
    const auto active = doc.find("active");
    if (active == doc.end() || !active->is_string()) broken("active is not a string");
    if (!profiles->contains(active->get<std::string>())) broken("active names no profile");

    for (const auto& name : store.list_profiles()) {
        const morvane::Profile p = store.get_profile(name);
        if (p.keys.empty()) broken("empty key list");
    }

    std::ifstream in(file, std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (morvane::read_settings_text(written) != doc) broken("file does not read back");
    return 0;
}
