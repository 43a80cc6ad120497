// libFuzzer target over the store's start: whatever bytes profiles.json
// holds, making a store must not crash, must leave "profiles" holding
// "Default" and "active" naming a profile, and must write a file that reads
// back to the document in memory. Every profile must convert to a record.
// The reader must agree with the library's reader but where it keeps what
// the library cannot hold (integers beyond 64 bits, lone surrogates).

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
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path g_folder;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

bool has_lone_surrogate(const std::string& s) {
    for (std::size_t i = 0; i + 2 < s.size(); ++i) {
        const auto b0 = std::uint8_t(s[i]), b1 = std::uint8_t(s[i + 1]);
        if (b0 == 0xED && b1 >= 0xA0) return true;
    }
    return false;
}

// Whether the document holds a value the library's reader cannot give.
// Walked with a stack of its own: documents may be thousands deep.
bool holds_kept_values(const morvane::ordered_json& doc) {
    std::vector<const morvane::ordered_json*> todo{&doc};
    while (!todo.empty()) {
        const morvane::ordered_json& v = *todo.back();
        todo.pop_back();
        if (morvane::big_integer_digits(v)) return true;
        if (v.is_string() && has_lone_surrogate(v.get_ref<const std::string&>())) return true;
        if (v.is_object()) {
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (has_lone_surrogate(it.key())) return true;
                todo.push_back(&it.value());
            }
        } else if (v.is_array()) {
            for (const auto& e : v) todo.push_back(&e);
        }
    }
    return false;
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
        if (ours && !holds_kept_values(*ours)) {
            if (!theirs) broken("reader accepts what the library refuses");
            if (morvane::write_settings_text(*ours, "\n") != morvane::write_settings_text(*theirs, "\n"))
                broken("reader and library disagree");
        }
    }

    morvane::ProfileStore store;

    const auto file_text = [&file] {
        std::ifstream in(file, std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    };
    const std::string written = file_text();
    const morvane::ordered_json doc = morvane::read_settings_text(written);
    // As text: comparing documents recurses once per level.
    if (morvane::write_settings_text(doc) != written) broken("file does not read back");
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

    // The file is the store's whole document: writing it again (setting the
    // active profile active writes) leaves it as it was.
    if (store.get_active_name() != active->get<std::string>()) broken("file is not the document");
    store.set_active(store.get_active_name());
    if (file_text() != written) broken("file is not the document");
    return 0;
}
