// Time of one save with 1, 100 and 1,000 profiles, and of making a store
// from the 1,000-profile file (read, parse, repair, rewrite). The save
// includes flushing the file to the disk, so the figures depend on the file
// system of the temporary folder (printed with the table).

#include "storage/profile_store.hpp"
#include "storage/settings_json.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 25;

struct Figures {
    double median_ms;
    double min_ms;
};

template <typename F>
Figures measure(F&& f) {
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) {
        const auto t0 = Clock::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.front()};
}

morvane::Profile sample(int i) {
    morvane::Profile p;
    p.name = "Profile " + std::to_string(i);
    p.keys = {"space", "e", "f1", "1"};
    p.key_mode = i % 2 ? "hold" : "press";
    p.interval_mode = "smart";
    p.hold_duration_ms = 250 + i;
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    std::string tmpl = (base / "morvane-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    ::setenv("APPDATA", tmpl.c_str(), 1);

    std::printf("Settings folder: %s (%d runs each, times in ms)\n\n", tmpl.c_str(), kRuns);
    std::printf("| %-34s | %10s | %9s | %8s |\n", "operation", "file bytes", "median", "best");
    std::printf("|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(12, '-').c_str(),
                std::string(11, '-').c_str(), std::string(10, '-').c_str());

    for (const int count : {1, 100, 1000}) {
        morvane::ProfileStore store;
        for (int i = 1; i < count; ++i) store.upsert_profile(sample(i));
        // Setting the active profile active is one save and nothing more.
        const Figures f = measure([&] { store.set_active(store.get_active_name()); });
        const auto bytes = fs::file_size(morvane::get_config_path());
        const std::string label =
            "save, " + std::to_string(count) + " profile" + (count > 1 ? "s" : "");
        std::printf("| %-34s | %10ju | %9.3f | %8.3f |\n", label.c_str(),
                    static_cast<uintmax_t>(bytes), f.median_ms, f.min_ms);
    }
    // The folder now holds the 1,000-profile file.
    {
        const auto bytes = fs::file_size(fs::path(tmpl) / "Morvane" / "profiles.json");
        const Figures f = measure([] { morvane::ProfileStore store; });
        std::printf("| %-34s | %10ju | %9.3f | %8.3f |\n", "load (start of a store), 1000",
                    static_cast<uintmax_t>(bytes), f.median_ms, f.min_ms);
        // The parse alone, for comparison.
        std::ifstream in(fs::path(tmpl) / "Morvane" / "profiles.json", std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const Figures p = measure([&] { (void)morvane::read_settings_text(text); });
        std::printf("| %-34s | %10ju | %9.3f | %8.3f |\n", "  of which parsing the text",
                    static_cast<uintmax_t>(text.size()), p.median_ms, p.min_ms);
    }
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return 0;
}
