// Reading the settings file with 1,000, 10,000 and 20,000 profiles: our
// reader (member order kept, repeats resolved) against the library's plain,
// unordered nlohmann::json, and the whole start of a store (read, parse,
// repair, rewrite) with 1,000 and 10,000 profiles. Best of several runs
// (the machine is shared, and interference only ever adds time); prints markdown table rows: | figure | reference | Morvane | ratio |.

#include "storage/profile_store.hpp"
#include "storage/settings_json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

namespace {

template <typename F>
double best_ms(int runs, F&& f) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        // What f gives is freed after the clock is read: the figure is the
        // work of reading, not of freeing the document.
        const auto result = f();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return *std::min_element(ms.begin(), ms.end());
}

std::string settings_text(int count) {
    ordered_json doc = ordered_json::object();
    doc["active"] = "Default";
    auto& profiles = *(doc["profiles"] = ordered_json::object()).get_ptr<ordered_json::object_t*>();
    for (int i = 0; i < count; ++i) {
        const std::string name = i == 0 ? "Default" : "Profile " + std::to_string(i);
        ordered_json p = ordered_json::object();
        p["name"] = name;
        p["keys"] = {"space", "e", "f1"};
        p["stop_key"] = "f12";
        p["key_mode"] = i % 2 ? "hold" : "press";
        p["hold_duration_ms"] = 300 + i;
        p["hold_jitter_pct"] = 0;
        p["interval_mode"] = "smart";
        p["interval_fixed"] = 13;
        p["interval_min"] = 10;
        p["interval_max"] = 18;
        p["smart_base"] = 13;
        p["smart_jitter_pct"] = 12;
        p["auto_start"] = false;
        profiles.emplace_back(name, std::move(p));
    }
    return morvane::write_settings_text(doc);
}

void row(const std::string& figure, double ref, double ours, const char* ref_note = "") {
    std::printf("| %s | %.1f ms%s | %.1f ms | %.2f× |\n", figure.c_str(), ref, ref_note, ours, ours / ref);
}

}  // namespace

int main(int argc, char** argv) {
    // parse_bench --once N: one parse of N profiles, for callgrind, e.g.
    //   valgrind --tool=callgrind --toggle-collect='morvane::read_settings_text*' parse_bench --once 10000
    if (argc == 3 && std::string(argv[1]) == "--once") {
        const std::string text = settings_text(std::atoi(argv[2]));
        return morvane::read_settings_text(text).is_object() ? 0 : 1;
    }
    // Interleaved rounds, best of each: a busy moment of the shared machine
    // then hits every size and both readers alike.
    const int counts[] = {1000, 10000, 20000};
    std::string texts[3];
    double plain[3] = {1e300, 1e300, 1e300}, ours[3] = {1e300, 1e300, 1e300};
    for (int i = 0; i < 3; ++i) texts[i] = settings_text(counts[i]);
    for (int round = 0; round < 11; ++round)
        for (int i = 0; i < 3; ++i) {
            plain[i] = std::min(plain[i], best_ms(1, [&] { return nlohmann::json::parse(texts[i]); }));
            ours[i] = std::min(ours[i], best_ms(1, [&] { return morvane::read_settings_text(texts[i]); }));
        }
    for (int i = 0; i < 3; ++i)
        row("parse, " + std::to_string(counts[i]) + " profiles (" + std::to_string(texts[i].size() / 1024) + " KiB)",
            plain[i], ours[i], " (plain nlohmann::json)");
    std::printf("| parse growth, 10,000 against 1,000 profiles | %.1f× (plain nlohmann::json) | %.1f× | – |\n",
                plain[1] / plain[0], ours[1] / ours[0]);

    // The start of a store: the file is read, parsed, repaired and rewritten.
    const fs::path dir = fs::temp_directory_path() / ("morvane-parse-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "Morvane");
    ::setenv("APPDATA", dir.c_str(), 1);
    double start_1k = 0;
    for (const int count : {1000, 10000}) {
        const std::string text = settings_text(count);
        const double ms = best_ms(9, [&] {
            std::ofstream(dir / "Morvane" / "profiles.json", std::ios::binary) << text;
            return morvane::ProfileStore();
        });
        if (count == 1000)
            start_1k = ms;
        else
            row("store start (read, parse, repair, rewrite), 10,000 against 1,000 profiles", start_1k, ms, " (1,000)");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
