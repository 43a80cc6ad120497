#pragma once
// The engine's modes, its run status and the log levels, and the one place
// where they meet their texts: the settings file's mode names, the status
// the window shows in its pill and the level names of the log.

#include <optional>
#include <string_view>

namespace morvane {

// Their values count from 0 in this order, which enums.cpp's tables follow.
enum class KeyMode { press, hold };
enum class IntervalMode { fixed, random, smart };
enum class RunStatus { running, stopped };
enum class LogLevel { info, success, warning, error, highlight };

// "press", "hold"; "fixed", "random", "smart"; "RUNNING", "STOPPED";
// "info", "success", "warning", "error", "highlight".
std::string_view to_text(KeyMode m);
std::string_view to_text(IntervalMode m);
std::string_view to_text(RunStatus s);
std::string_view to_text(LogLevel l);

// The mode a text names exactly (no trimming, no case folding), or nothing
// for any other text: what such a text stands for differs from caller to
// caller (the form makes an unknown interval mode "fixed", a stored profile
// draws it as "smart").
std::optional<KeyMode> key_mode_named(std::string_view text);
std::optional<IntervalMode> interval_mode_named(std::string_view text);

}  // namespace morvane
