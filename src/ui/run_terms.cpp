/*
 * Converts statuses and levels to fixed texts and back; the reverse lookups compare against
 * to_text, so each spelling is kept in one place.
 */
#include "run_terms.hpp"

namespace morvane {

std::string_view to_text(RunStatus s) { return s == RunStatus::running ? "RUNNING" : "STOPPED"; }

std::string_view to_text(LogLevel l) {
    switch (l) {
    case LogLevel::info: return "info";
    case LogLevel::success: return "success";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
    case LogLevel::highlight: return "highlight";
    }
    // Reached only by a value outside the enumerators.
    return "info";
}

std::optional<RunStatus> run_status_named(std::string_view text) {
    for (RunStatus s : {RunStatus::running, RunStatus::stopped})
        if (to_text(s) == text) return s;
    return std::nullopt;
}

std::optional<LogLevel> log_level_named(std::string_view text) {
    // Exact, case-sensitive match: "info" is found, "INFO" gives nullopt. A new level must join
    // this list too.
    for (LogLevel l : {LogLevel::info, LogLevel::success, LogLevel::warning, LogLevel::error, LogLevel::highlight})
        if (to_text(l) == text) return l;
    return std::nullopt;
}

}  // namespace morvane
