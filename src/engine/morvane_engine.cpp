// STUB: to be replaced by the engine implementation.
#include "morvane_engine.hpp"

namespace morvane {

struct MorvaneEngine::Core {
    Setting<std::vector<std::string>> keys{{"e"}};
    Setting<std::string> stop_key{"f12"};
    Setting<std::string> key_mode{"press"};
    Setting<std::int64_t> hold_duration_ms{300};
    Setting<std::int64_t> hold_jitter_pct{0};
    Setting<std::string> interval_mode{"fixed"};
    Setting<std::int64_t> interval_fixed{13};
    Setting<std::int64_t> interval_min{10};
    Setting<std::int64_t> interval_max{18};
    Setting<std::int64_t> smart_base{13};
    Setting<std::int64_t> smart_jitter_pct{12};
};

MorvaneEngine::MorvaneEngine(LogFn, StatusFn, StatsFn, KeyboardFacility)
    : _core(std::make_shared<Core>()),
      keys(_core->keys), stop_key(_core->stop_key), key_mode(_core->key_mode),
      hold_duration_ms(_core->hold_duration_ms), hold_jitter_pct(_core->hold_jitter_pct),
      interval_mode(_core->interval_mode), interval_fixed(_core->interval_fixed),
      interval_min(_core->interval_min), interval_max(_core->interval_max),
      smart_base(_core->smart_base), smart_jitter_pct(_core->smart_jitter_pct) {}
MorvaneEngine::~MorvaneEngine() = default;
void MorvaneEngine::start() {}
void MorvaneEngine::stop() {}
bool MorvaneEngine::is_running() const { return false; }
void MorvaneEngine::trigger_key_once(const std::string&) {}
void MorvaneEngine::shutdown() noexcept {}
void MorvaneEngine::_log(const std::string&, const std::string&) {}
void MorvaneEngine::_status(const std::string&) {}
void MorvaneEngine::_tick_stats() {}
std::int64_t MorvaneEngine::_runtime_seconds() const { return 0; }
double MorvaneEngine::_pick_next_interval() { return 1; }
double MorvaneEngine::_pick_hold_duration_sec() { return 0.3; }
std::int64_t MorvaneEngine::_presses() const { return 0; }
std::optional<double> MorvaneEngine::_started_at() const { return std::nullopt; }

}  // namespace morvane
