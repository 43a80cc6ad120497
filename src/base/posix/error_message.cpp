#include "base/error_message.hpp"

#include <cstring>

namespace morvane {

namespace {

// strerror_r comes in two kinds: the GNU one returns the text (not always
// in the buffer), the POSIX one an error number.
[[maybe_unused]] std::string text_of(const char* text, const char*) { return text ? text : std::string(); }
[[maybe_unused]] std::string text_of(int rc, const char* buf) { return rc == 0 ? buf : std::string(); }

}  // namespace

std::string errno_message(int err) {
    char buf[256] = {};
    std::string text = text_of(strerror_r(err, buf, sizeof buf), buf);
    if (text.empty()) text = "Unknown error " + std::to_string(err);
    return text;
}

std::string error_message(const std::error_code& ec) {
    // On POSIX the system category holds errno values as well.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return errno_message(ec.value());
    return ec.message();
}

}  // namespace morvane
