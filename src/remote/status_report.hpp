#pragma once
// `morvane --status --json`: one JSON object on one line, for scripts and
// status bars. The window fills it in; the client prints it, or its own
// "not running" form.

#include <QString>

#include <cstdint>
#include <optional>

namespace morvane {

struct StatusReport {
    QString state;                   // "running", "stopped" or "not running"
    std::optional<QString> profile;  // absent when not running
    std::int64_t presses = 0;
    std::int64_t not_delivered = 0;
    std::int64_t runtime_seconds = 0;
    std::optional<QString> way_in;   // "x11", "xwayland", "wlr-virtual-keyboard", ...
    std::optional<QString> reaches;  // "all", "x11-only", "none"
};

// {"state":…,"profile":…,"presses":…,"not_delivered":…,"runtime_seconds":…,"way_in":…,"reaches":…},
// absent values as null, text as UTF-8 with control characters escaped.
QString status_json(const StatusReport& r);

}  // namespace morvane
