/*
 * Turns the engine's enums into texts and mode names back into values, with the enum's value as
 * the index into its table. Both directions read the same table, so its order must match the
 * enum's declaration. The views point at string literals and stay valid.
 */
#include "enums.hpp"

#include <array>
#include <cstddef>

namespace morvane {

namespace {

// Each enum's texts in the order of its values (0, 1, ...).
constexpr std::array<std::string_view, 2> kKeyModes = {"press", "hold"};
constexpr std::array<std::string_view, 3> kIntervalModes = {"fixed", "random", "smart"};
constexpr std::array<std::string_view, 2> kStatuses = {"RUNNING", "STOPPED"};
constexpr std::array<std::string_view, 5> kLevels = {"info", "success", "warning", "error", "highlight"};

template <typename E, std::size_t N>
std::string_view text_in(const std::array<std::string_view, N>& texts, E value) {
    // A value past the table, say 7 among the 5 levels, gives the first text, "info".
    const auto i = static_cast<std::size_t>(value);
    return i < N ? texts[i] : texts[0];
}

// E stands only in the return type, so callers must name it; N is deduced.
template <typename E, std::size_t N>
std::optional<E> value_in(const std::array<std::string_view, N>& texts, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (texts[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

}  // namespace

std::string_view to_text(KeyMode m) { return text_in(kKeyModes, m); }
std::string_view to_text(IntervalMode m) { return text_in(kIntervalModes, m); }
std::string_view to_text(RunStatus s) { return text_in(kStatuses, s); }
std::string_view to_text(LogLevel l) { return text_in(kLevels, l); }

std::optional<KeyMode> key_mode_named(std::string_view text) { return value_in<KeyMode>(kKeyModes, text); }

std::optional<IntervalMode> interval_mode_named(std::string_view text) {
    return value_in<IntervalMode>(kIntervalModes, text);
}

}  // namespace morvane
