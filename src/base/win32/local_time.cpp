/*
 * Converts through localtime_s, which fills the caller's struct, not shared storage.
 */
#include "base/local_time.hpp"

namespace morvane {

std::tm local_tm(std::time_t t) {
    std::tm out{};
    localtime_s(&out, &t);
    return out;
}

}  // namespace morvane
