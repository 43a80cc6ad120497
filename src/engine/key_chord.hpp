#pragma once
// Key combinations: modifiers joined to one key with '+' ("ctrl+c",
// "ctrl+shift+esc", "left ctrl+f5"). Every backend works key by key; a
// combination is its keys pressed in order and released in reverse, and as
// the stop key it is down when all of its keys are.

#include "keyboard_backend.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// The keys of `text` in order, each trimmed of blanks: one for a single key
// name, the modifiers and then the key for a combination. Names are as
// everywhere (case ignored, aliases known); a name that is or ends with '+'
// ("+", "num +") stands alone and as the last key ("ctrl+num +", "ctrl++").
// Only the keys of combinations are checked here: each part must be
// non-empty, each but the last a modifier (shift, ctrl, alt, win, or one
// side of them), and no key may come twice; otherwise KeyboardError. Whether
// the backend knows a key is for the backend to say.
std::vector<std::string> chord_keys(std::string_view text);

// Whether the name (or alias) stands for shift, ctrl, alt or win, either
// side or one of them.
bool is_modifier_name(std::string_view name);

// The keys of a key list that cannot be pressed on this keyboard, each with
// the reason: a combination that is not one, a name nobody knows, a
// character the layout lacks where the backend needs the layout. Each text
// once, in the list's order. Sends nothing.
struct UnpressableKey {
    std::string key;     // as the list has it
    std::string reason;  // the error pressing it would give
    bool operator==(const UnpressableKey&) const = default;
};
std::vector<UnpressableKey> unpressable_keys(KeyboardBackend& keyboard, const std::vector<std::string>& keys);

// START's one warning line for them ("Cannot be pressed here: 'ctrl+q+x'
// (...), 'foo' (Unknown key name: 'foo')"); empty when there are none.
std::string unpressable_warning(const std::vector<UnpressableKey>& keys);

}  // namespace morvane
