#include "status_report.hpp"

#include <nlohmann/json.hpp>

namespace morvane {

QString status_json(const StatusReport& r) {
    const auto text = [](const std::optional<QString>& v) -> nlohmann::ordered_json {
        if (!v) return nullptr;
        return v->toStdString();
    };
    nlohmann::ordered_json j;
    j["state"] = r.state.toStdString();
    j["profile"] = text(r.profile);
    j["presses"] = r.presses;
    j["not_delivered"] = r.not_delivered;
    j["runtime_seconds"] = r.runtime_seconds;
    j["way_in"] = text(r.way_in);
    j["reaches"] = text(r.reaches);
    // Names are valid UTF-8 (they come from QString); replace rather than
    // throw should one not be.
    return QString::fromStdString(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace morvane
