// Milliseconds from exec to the first map of a top-level window of the
// command's process, or of a process it started; that process is then
// killed at once, so a profiler wrapping the program records its start and
// nothing after (bench/profile-start uses it under perf).
//
//   first_map [--profiles N] APPDATA COMMAND [ARG...]
//
// APPDATA is the settings folder the program is given, with a settings file
// of N profiles written first when asked; the command runs in the current
// folder. Prints "first map: W ms, CPU C ms, waiting for a CPU R ms" (what
// the window's process had used, and waited while ready to run, by then,
// from schedstat); exit code 1 when no window was mapped within 60 s.

#include "bench_kit.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    int first = 1, profiles = 0;
    if (argc > 2 && std::strcmp(argv[1], "--profiles") == 0) {
        profiles = std::atoi(argv[2]);
        first = 3;
    }
    if (argc < first + 2) {
        std::fprintf(stderr, "usage: first_map [--profiles N] APPDATA COMMAND [ARG...]\n");
        return 2;
    }
    const std::string appdata = argv[first];
    if (profiles > 0) morvane::bench::write_profiles(appdata, profiles);
    const std::vector<std::string> command(argv + first + 1, argv + argc);
    double cpu = -1, wait = -1;
    const double ms = morvane::bench::exec_to_map(command, std::filesystem::current_path().string(), appdata,
                                                  std::chrono::seconds(60), &cpu, &wait);
    if (ms < 0) {
        std::fprintf(stderr, "first_map: no window of %s was mapped\n", command.front().c_str());
        return 1;
    }
    std::printf("first map: %.1f ms, CPU %.1f ms, waiting for a CPU %.1f ms\n", ms, cpu, wait);
    return 0;
}
