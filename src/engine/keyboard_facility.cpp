// STUB
#include "keyboard_backend.hpp"
namespace morvane {
const KeyboardFacility& system_keyboard() {
    static auto* f = new KeyboardFacility{nullptr, "stub"};
    return *f;
}
}  // namespace morvane
