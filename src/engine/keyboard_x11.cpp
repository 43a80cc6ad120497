// STUB
#include "keyboard_backend.hpp"
namespace morvane {
std::shared_ptr<KeyboardBackend> open_platform_keyboard() { throw KeyboardError("stub"); }
}  // namespace morvane
