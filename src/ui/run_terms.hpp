#pragma once
// The run status and the log levels as the window names them, and the one
// place where they meet the engine's texts ("RUNNING", "info", ...).

#include <QString>

#include <optional>
#include <string_view>

namespace morvane {

enum class RunStatus { running, stopped };
enum class LogLevel { info, success, warning, error, highlight };

// "RUNNING", "STOPPED"; "info", "success", "warning", "error", "highlight".
std::string_view to_text(RunStatus s);
std::string_view to_text(LogLevel l);

// What the engine reports, read back; nothing for a text it never sends.
std::optional<RunStatus> run_status_named(std::string_view text);
std::optional<LogLevel> log_level_named(std::string_view text);

inline QString to_qstring(RunStatus s) { return QString::fromLatin1(to_text(s)); }

}  // namespace morvane
