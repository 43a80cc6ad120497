#pragma once
// The text of a system error, safe to build on any thread: strerror and
// (in libstdc++) std::error_code::message for errno values share one
// buffer between threads, and the engine's worker builds such texts while
// the window may be building its own. One file per platform (posix/,
// win32/), because the thread-safe call has a different name on each.

#include <string>
#include <system_error>

namespace morvane {

// What strerror says about the errno value `err` ("Broken pipe").
std::string errno_message(int err);

// ec.message(), for errno values through errno_message.
std::string error_message(const std::error_code& ec);

}  // namespace morvane
