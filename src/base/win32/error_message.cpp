#include "base/error_message.hpp"

#include <cstring>

namespace morvane {

std::string errno_message(int err) {
    char buf[256] = {};
    if (strerror_s(buf, sizeof buf, err) != 0 || buf[0] == '\0') return "Unknown error " + std::to_string(err);
    return buf;
}

std::string error_message(const std::error_code& ec) {
    // The system category holds Windows error codes, whose text comes from
    // FormatMessage, which keeps no shared buffer.
    if (ec.category() == std::generic_category()) return errno_message(ec.value());
    return ec.message();
}

}  // namespace morvane
