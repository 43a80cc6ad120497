#pragma once
// The Windows side of make_dpi_aware, apart so that the tests can point it
// at a library that is missing or lacks the function.

namespace morvane {

// Loads `library` and calls its SetProcessDpiAwareness with 1 (system DPI
// aware). Returns whether the function was found and called; its own result
// is not looked at. Never fails.
bool call_set_process_dpi_awareness(const wchar_t* library) noexcept;

}  // namespace morvane
