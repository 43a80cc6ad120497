#include "app/dpi.hpp"

namespace morvane {

void make_dpi_aware() noexcept {}

}  // namespace morvane
