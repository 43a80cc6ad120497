#include "app/running.hpp"

namespace morvane {

// No installer here asks whether Morvane runs.
void mark_running() noexcept {}

}  // namespace morvane
