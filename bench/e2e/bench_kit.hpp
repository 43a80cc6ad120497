#pragma once
// What the side-by-side benchmarks share: CPU time per thread from the
// kernel's schedstat (nanoseconds, where /proc/<pid>/stat only has clock
// ticks), resident memory, the X server's process, exec to first map, the
// load of the machine, and the table's rows.

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace morvane::bench {

using Clock = std::chrono::steady_clock;

// One thread's CPU time so far.
struct ThreadCpu {
    pid_t tid = 0;
    std::string name;  // its comm, as the kernel has it
    std::uint64_t ns = 0;       // on the CPU
    std::uint64_t wait_ns = 0;  // ready to run, waiting for a CPU
};

// Every live thread of `pid`; empty once the process is gone.
std::vector<ThreadCpu> thread_cpu(pid_t pid);
std::uint64_t total_ns(const std::vector<ThreadCpu>& threads);

// The CPU each thread used between two samples of one process. A thread
// that appeared in between counts from zero; one that ended in between has
// taken its share with it, which `ended` says.
// Each thread is named "main" (the main thread), by its comm when it has
// one of its own, or "unnamed #n" when it kept the process's name (n: its
// rank by tid among those).
struct CpuSpan {
    std::vector<ThreadCpu> threads;  // ns used in the span; the main thread first, then by tid
    std::uint64_t total = 0;
    int ended = 0;
};
CpuSpan cpu_between(pid_t pid, const std::vector<ThreadCpu>& before, const std::vector<ThreadCpu>& after);

// VmRSS in KiB, or -1.
long rss_kib(pid_t pid);

// The X server of $DISPLAY (Xvfb or Xorg with the display on its command
// line), or -1.
pid_t x_server_pid();

// /proc/loadavg's three averages, "6.13 4.54 4.74".
std::string load_average();

// Starts `argv` (the program first, or a wrapper such as perf that starts
// it) with APPDATA set to `appdata` in `cwd`, and waits for a top-level
// window of that process or of one it started to be mapped; milliseconds
// from fork to the MapNotify, or -1 after `timeout`. The window's process is
// killed at once, then the child is waited for; *cpu_ms gets the CPU its
// live threads had used by the map, and *wait_ms how long they had waited
// for a CPU while ready to run (a busy machine).
double exec_to_map(const std::vector<std::string>& argv, const std::string& cwd, const std::string& appdata,
                   std::chrono::milliseconds timeout, double* cpu_ms = nullptr, double* wait_ms = nullptr);

// <appdata>/Morvane/profiles.json with `count` profiles (the first is
// Default), as a long-used file holds them.
void write_profiles(const std::string& appdata, int count);

struct Stats {
    std::vector<double> v;
    double pct(double p) const;  // nearest rank; -1 when empty
    double median() const { return pct(0.5); }
    double max() const { return pct(1.0); }
};

std::string fmt(const char* f, double v);
// "1.23×", or "–" when either side is missing.
std::string ratio(double ours, double ref);
// One row of the table: | figure | reference | Morvane | ratio |.
void row(const std::string& figure, const std::string& ref, const std::string& ours, const std::string& ratio);

}  // namespace morvane::bench
