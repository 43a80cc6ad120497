// Key combinations, and the two operations of every backend that meet them:
// the check of a name before a run, and the state of a combination.

#include "key_chord.hpp"

#include "key_names.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <set>

namespace morvane {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// A name of its own, '+' or not: "num +", "+", "f5", "é".
bool whole_key(std::string_view name) { return find_key(name) != nullptr || single_character(name).has_value(); }

KeyboardError chord_error(std::string_view text, const std::string& what) {
    return KeyboardError("Key combination '" + std::string(text) + "'" + what);
}

}  // namespace

bool is_modifier_name(std::string_view name) {
    static constexpr std::array<std::string_view, 12> kModifiers = {
        "shift", "left shift", "right shift", "ctrl", "left ctrl", "right ctrl",
        "alt",   "left alt",   "right alt",   "win",  "left win",  "right win"};
    const KeyInfo* k = find_key(name);
    return k != nullptr && std::find(kModifiers.begin(), kModifiers.end(), k->name) != kModifiers.end();
}

std::vector<std::string> chord_keys(std::string_view text) {
    std::vector<std::string> parts;
    std::string_view rest = text;
    for (;;) {
        const std::string_view part = trim(rest);
        if (whole_key(part)) {
            parts.emplace_back(part);
            break;
        }
        // A '+' that begins a part is the part's own ("ctrl++" is ctrl and +).
        const std::size_t begins = rest.find_first_not_of(" \t");
        const std::size_t plus = begins == std::string_view::npos ? begins : rest.find('+', begins + 1);
        if (plus == std::string_view::npos) {
            parts.emplace_back(part);
            break;
        }
        parts.emplace_back(trim(rest.substr(0, plus)));
        rest.remove_prefix(plus + 1);
    }
    if (parts.size() == 1) return parts;

    std::set<const KeyInfo*> seen;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (part.empty()) throw chord_error(text, " has an empty part: join the keys with '+', as in ctrl+c");
        if (i + 1 < parts.size() && !is_modifier_name(part))
            throw chord_error(text, ": '" + part + "' is not a modifier (only shift, ctrl, alt and win go "
                                    "before the last key)");
        const KeyInfo* k = find_key(part);
        if (k != nullptr && !seen.insert(k).second) throw chord_error(text, " has '" + part + "' twice");
    }
    return parts;
}

std::vector<UnpressableKey> unpressable_keys(KeyboardBackend& keyboard, const std::vector<std::string>& keys) {
    std::vector<UnpressableKey> out;
    std::set<std::string> checked;
    for (const std::string& key : keys) {
        if (!checked.insert(key).second) continue;
        try {
            for (const std::string& part : chord_keys(key)) keyboard.check_key(part);
        } catch (const std::exception& e) {
            out.push_back({key, e.what()});
        }
    }
    return out;
}

std::string unpressable_warning(const std::vector<UnpressableKey>& keys) {
    if (keys.empty()) return {};
    std::string line = "Cannot be pressed here: ";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) line += "; ";
        line += "'" + keys[i].key + "' (" + keys[i].reason + ")";
    }
    return line;
}

// The backends' defaults (keyboard_backend.hpp).

void KeyboardBackend::check_key(const std::string& key) {
    if (!whole_key(key)) throw unknown_key_error(key);
}

bool KeyboardBackend::is_chord_down(const std::vector<std::string>& keys) {
    // Every key is asked, so that one nobody knows fails at once, not only
    // once the others are down.
    bool all = !keys.empty();
    for (const std::string& k : keys) all = is_key_down(k) && all;
    return all;
}

}  // namespace morvane
