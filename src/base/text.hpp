#pragma once
// UTF-8 text for every unit: walking it character by character, checking
// it, and full Unicode case mapping. The one place that decodes UTF-8 and
// maps case, so that the engine, the settings file and the window agree on
// what a character is and what its capital is.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// One character decoded from UTF-8: its code point and its length in bytes.
struct Utf8Char {
    char32_t code_point;
    std::size_t size;
};

// The well-formed character at the front (or end) of `text`; nothing when
// the text is empty or its first (last) bytes are not a well-formed UTF-8
// sequence. Overlong forms, surrogates and values past U+10FFFF are not
// well-formed.
std::optional<Utf8Char> first_char(std::string_view text);
std::optional<Utf8Char> last_char(std::string_view text);

// Offset of the first byte that does not belong to a well-formed UTF-8
// sequence, or nothing when the whole text is well-formed.
std::optional<std::size_t> find_invalid_utf8(std::string_view text);

// One piece per character of `text`, in order. A byte that starts no
// well-formed sequence makes a piece of its own with the continuation bytes
// after it, so that no byte is lost.
std::vector<std::string> split_characters(std::string_view text);

// The UTF-8 form of one code point (nothing for a surrogate or a value past
// U+10FFFF).
std::string utf8_of(char32_t code_point);

// Full Unicode case mapping of a UTF-8 text, including the mappings that
// give more than one character ("ß" -> "SS", "ŉ" -> "ʼN", "İ" -> "i̇") and
// the final form of Greek sigma when lowering ("ΟΔΟΣ" -> "οδος").
// Ill-formed bytes come out as U+FFFD.
std::string unicode_upper(std::string_view utf8);
std::string unicode_lower(std::string_view utf8);

}  // namespace morvane
