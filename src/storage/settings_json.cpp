#include "settings_json.hpp"

#include "base/text.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace morvane {

namespace {

using ordered_json = nlohmann::ordered_json;

bool is_hex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return false;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

unsigned hex4(std::string_view s, std::size_t at) {
    unsigned v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = s[i];
        v = v * 16 + unsigned(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
}

bool is_high_surrogate(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The escape at `at` ("\uXXXX"), when it is one, and whether it pairs with
// the one after it.
struct Escape {
    unsigned unit = 0;
    bool paired = false;
};
std::optional<Escape> unicode_escape(std::string_view s, std::size_t at) {
    if (at + 1 >= s.size() || s[at + 1] != 'u' || !is_hex4(s, at + 2)) return std::nullopt;
    Escape e{hex4(s, at + 2), false};
    e.paired = is_high_surrogate(e.unit) && at + 7 < s.size() && s[at + 6] == '\\' && s[at + 7] == 'u' &&
               is_hex4(s, at + 8) && is_low_surrogate(hex4(s, at + 8));
    return e;
}

void append_code_point(std::string& out, unsigned cp) {
    // Also for a lone surrogate, which gets its three-byte form.
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// The value of a string's text between its quotes. Only for a string the
// parser goes on to accept, so malformed escapes need no care here.
std::string decode_string(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c != '\\' || i + 1 >= body.size()) {
            out.push_back(c);
            continue;
        }
        const char e = body[++i];
        switch (e) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u':
                if (const auto u = unicode_escape(body, i - 1)) {
                    if (u->paired) {
                        const unsigned low = hex4(body, i + 7);
                        append_code_point(out, 0x10000 + ((u->unit - 0xD800) << 10) + (low - 0xDC00));
                        i += 10;
                    } else {
                        append_code_point(out, u->unit);
                        i += 4;
                    }
                }
                break;
            default: out.push_back(e); break;  // " \ /
        }
    }
    return out;
}

// -?(0|[1-9][0-9]*) that fits neither int64 nor uint64.
bool integer_beyond_64_bits(std::string_view token) {
    std::string_view digits = token;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    if (digits.empty() || (digits.front() == '0' && digits.size() > 1)) return false;
    for (const char c : digits)
        if (c < '0' || c > '9') return false;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc::result_out_of_range) return true;
    return negative && magnitude > std::uint64_t(1) << 63;
}

// What the parser cannot take as it is. The text it gets instead has the
// same length, so the positions in its error messages stay true: a lone
// surrogate escape becomes "\ufffd" there and its string is decoded here; an
// integer beyond 64 bits becomes "0" and blanks, and its digits are kept
// here. Strings and numbers are counted in the order they appear, which is
// the order in which the parser reports them.
struct Fixups {
    std::string text;  // empty: the text as it is
    std::vector<std::pair<std::size_t, std::string>> strings;   // string number, its value
    std::vector<std::pair<std::size_t, std::string>> integers;  // number number, its digits
};

Fixups scan_text(std::string_view s) {
    Fixups fix;
    auto rewrite = [&](std::size_t at, std::string_view with) {
        if (fix.text.empty()) fix.text.assign(s);
        fix.text.replace(at, with.size(), with);
    };
    int depth = 0;
    std::size_t strings = 0;
    std::size_t numbers = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            const std::size_t begin = i + 1;
            bool lone = false;
            std::size_t j = begin;
            while (j < s.size() && s[j] != '"') {
                if (s[j] != '\\') {
                    ++j;
                } else if (const auto u = unicode_escape(s, j)) {
                    if (u->paired) {
                        j += 12;
                    } else {
                        if (is_high_surrogate(u->unit) || is_low_surrogate(u->unit)) {
                            lone = true;
                            rewrite(j, "\\ufffd");
                        }
                        j += 6;
                    }
                } else {
                    j += 2;
                }
            }
            if (lone) fix.strings.emplace_back(strings, decode_string(s.substr(begin, j - begin)));
            ++strings;
            i = j;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxSettingsNesting) {
                throw SettingsReadError("arrays and objects nest deeper than " + std::to_string(kMaxSettingsNesting) +
                                        " levels (byte " + std::to_string(i) + ")");
            }
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t j = i;
            while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '-' || s[j] == '+' || s[j] == '.' ||
                                    s[j] == 'e' || s[j] == 'E'))
                ++j;
            const std::string_view token = s.substr(i, j - i);
            if (integer_beyond_64_bits(token)) {
                fix.integers.emplace_back(numbers, std::string(token));
                rewrite(i, "0" + std::string(token.size() - 1, ' '));
            }
            ++numbers;
            i = j - 1;
        }
    }
    return fix;
}

// The next fix-up for item `n` of a kind, taken once.
template <class Value>
Value* take(std::vector<std::pair<std::size_t, Value>>& list, std::size_t& next, std::size_t n) {
    if (next < list.size() && list[next].first == n) return &list[next++].second;
    return nullptr;
}

// Builds the document from the parser's events. ordered_json looks a member
// up by walking its object, so the library's own builder makes a parse
// quadratic in the number of members ("profiles" holds one per profile).
// Here every member is appended to the object's storage directly, and an
// object that grows past a few members gets a hash index for the check
// against repeats. A repeated member keeps the place of its first occurrence
// and takes the value of its last, as the library's builder does. The
// members and elements of an open container wait in a list of its level,
// which the next container at that level reuses, and go into the container
// at its final size when it closes: one allocation per container, however
// many there are.
class DocumentBuilder {
public:
    DocumentBuilder(ordered_json& root, Fixups& fix) : _root(root), _fix(fix) {}

    bool null() { return put(ordered_json(nullptr)); }
    bool boolean(bool v) { return put(ordered_json(v)); }
    bool number_integer(ordered_json::number_integer_t v) { return number(ordered_json(v)); }
    bool number_unsigned(ordered_json::number_unsigned_t v) { return number(ordered_json(v)); }
    bool number_float(ordered_json::number_float_t v, const std::string&) { return number(ordered_json(v)); }
    bool string(std::string& v) {
        fix_string(v);
        return put(ordered_json(std::move(v)));
    }
    bool binary(ordered_json::binary_t& v) { return put(ordered_json::binary(std::move(v))); }

    bool start_object(std::size_t) {
        push(open(ordered_json::object()));
        return true;
    }
    bool key(std::string& name) {
        fix_string(name);
        Level& top = _levels[_depth - 1];
        auto& members = top.members;
        if (!top.index && members.size() >= kIndexFrom) {
            top.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            for (std::size_t i = 0; i < members.size(); ++i) top.index->emplace(members[i].first, i);
        }
        std::optional<std::size_t> found;
        if (top.index) {
            if (const auto it = top.index->find(name); it != top.index->end()) found = it->second;
        } else {
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i].first == name) {
                    found = i;
                    break;
                }
        }
        if (found) {
            _slot = &members[*found].second;
        } else {
            if (top.index) top.index->emplace(name, members.size());
            members.emplace_back(std::move(name), nullptr);
            _slot = &members.back().second;
        }
        return true;
    }
    bool end_object() {
        Level& top = _levels[_depth - 1];
        auto& storage = *top.value->get_ptr<ordered_json::object_t*>();
        storage.reserve(top.members.size());
        for (auto& [name, value] : top.members) storage.emplace_back(std::move(name), std::move(value));
        pop();
        return true;
    }
    bool start_array(std::size_t) {
        push(open(ordered_json::array()));
        return true;
    }
    bool end_array() {
        Level& top = _levels[_depth - 1];
        auto& storage = *top.value->get_ptr<ordered_json::array_t*>();
        storage.reserve(top.elements.size());
        for (auto& value : top.elements) storage.push_back(std::move(value));
        pop();
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        throw ex;
    }

private:
    static constexpr std::size_t kIndexFrom = 16;

    struct Level {
        ordered_json* value = nullptr;
        // An object's members while it is read: movable names, so growing
        // the list never copies them (ordered_json's own are const).
        std::vector<std::pair<std::string, ordered_json>> members;
        std::vector<ordered_json> elements;  // an array's
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    };

    void push(ordered_json* container) {
        if (_depth == _levels.size()) _levels.emplace_back();
        Level& level = _levels[_depth++];
        level.value = container;
    }
    void pop() {
        Level& level = _levels[--_depth];
        level.members.clear();
        level.elements.clear();
        level.index.reset();
    }

    // Places a value where the parser stands: the whole document, the next
    // element of an array, or the member whose name came last. Nothing is
    // added to a container while one inside it is open, so the place stays
    // where it is until that one closes.
    ordered_json* open(ordered_json&& v) {
        if (_depth == 0) {
            _root = std::move(v);
            return &_root;
        }
        Level& parent = _levels[_depth - 1];
        if (parent.value->is_array()) {
            parent.elements.push_back(std::move(v));
            return &parent.elements.back();
        }
        *_slot = std::move(v);
        return _slot;
    }
    bool put(ordered_json&& v) {
        open(std::move(v));
        return true;
    }
    bool number(ordered_json&& v) {
        if (std::string* digits = take(_fix.integers, _next_integer, _numbers++)) return put(big_integer(*digits));
        return put(std::move(v));
    }
    void fix_string(std::string& v) {
        if (std::string* value = take(_fix.strings, _next_string, _strings++)) v = std::move(*value);
    }

    ordered_json& _root;
    Fixups& _fix;
    std::size_t _strings = 0, _next_string = 0;
    std::size_t _numbers = 0, _next_integer = 0;
    // Open containers, innermost last; the levels below _depth are kept for
    // their lists' room.
    std::vector<Level> _levels;
    std::size_t _depth = 0;
    ordered_json* _slot = nullptr;
};

// A quicker reader for the text a settings file nearly always holds:
// objects, arrays, strings, integers, true, false and null, laid out by any
// white space JSON allows. It hands the same events to the same builder as
// the library's parser would. Anything else (a fraction or an exponent, and
// every error) makes it give up, and the library's parser reads the text
// from the start, with its own rules and its own messages.
class QuickReader {
public:
    struct GiveUp {};

    QuickReader(std::string_view text, DocumentBuilder& out) : _s(text), _out(out) {}

    void read() {
        // One entry per open container: whether it is an object.
        std::vector<bool> open;
        skip_space();
        for (;;) {
            // A value.
            const char c = peek();
            if (c == '{' || c == '[') {
                const bool object = c == '{';
                ++_i;
                if (object) {
                    _out.start_object(std::size_t(-1));
                } else {
                    _out.start_array(std::size_t(-1));
                }
                skip_space();
                if (peek() == (object ? '}' : ']')) {
                    ++_i;
                    close(object);
                } else {
                    open.push_back(object);
                    if (object) member_name();
                    continue;
                }
            } else {
                scalar(c);
            }
            // What follows a value: the next element or member, or the end
            // of its containers.
            for (;;) {
                skip_space();
                if (open.empty()) {
                    if (_i != _s.size()) throw GiveUp{};
                    return;
                }
                const char next = peek();
                if (next == ',') {
                    ++_i;
                    skip_space();
                    if (open.back()) member_name();
                    break;
                }
                if (next == (open.back() ? '}' : ']')) {
                    ++_i;
                    close(open.back());
                    open.pop_back();
                    continue;
                }
                throw GiveUp{};
            }
        }
    }

private:
    void close(bool object) {
        if (object) {
            _out.end_object();
        } else {
            _out.end_array();
        }
    }

    char peek() const {
        if (_i >= _s.size()) throw GiveUp{};
        return _s[_i];
    }

    void skip_space() {
        while (_i < _s.size() && (_s[_i] == ' ' || _s[_i] == '\n' || _s[_i] == '\r' || _s[_i] == '\t')) ++_i;
    }

    // A member's name and its colon; the value follows.
    void member_name() {
        if (peek() != '"') throw GiveUp{};
        std::string name = string_body();
        _out.key(name);
        skip_space();
        if (peek() != ':') throw GiveUp{};
        ++_i;
        skip_space();
    }

    void scalar(char c) {
        if (c == '"') {
            std::string v = string_body();
            _out.string(v);
        } else if (c == 't') {
            word("true");
            _out.boolean(true);
        } else if (c == 'f') {
            word("false");
            _out.boolean(false);
        } else if (c == 'n') {
            word("null");
            _out.null();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            integer();
        } else {
            throw GiveUp{};
        }
    }

    void word(std::string_view w) {
        if (_s.substr(_i, w.size()) != w) throw GiveUp{};
        _i += w.size();
    }

    // -?(0|[1-9][0-9]*), as the library holds it: a negative one signed, any
    // other unsigned.
    void integer() {
        const std::size_t begin = _i;
        const bool negative = _s[_i] == '-';
        if (negative) ++_i;
        const std::size_t digits = _i;
        if (_i < _s.size() && _s[_i] == '0') {
            ++_i;
        } else {
            while (_i < _s.size() && _s[_i] >= '0' && _s[_i] <= '9') ++_i;
        }
        if (_i == digits) throw GiveUp{};
        if (_i < _s.size() && (_s[_i] == '.' || _s[_i] == 'e' || _s[_i] == 'E' || (_s[_i] >= '0' && _s[_i] <= '9')))
            throw GiveUp{};
        const char* first = _s.data() + begin;
        const char* last = _s.data() + _i;
        if (negative) {
            ordered_json::number_integer_t v = 0;
            const auto [end, ec] = std::from_chars(first, last, v);
            if (ec != std::errc() || end != last) throw GiveUp{};
            _out.number_integer(v);
        } else {
            ordered_json::number_unsigned_t v = 0;
            const auto [end, ec] = std::from_chars(first, last, v);
            if (ec != std::errc() || end != last) throw GiveUp{};
            _out.number_unsigned(v);
        }
    }

    // The string that starts at the quote under `_i`, decoded; the text is
    // valid UTF-8 already.
    std::string string_body() {
        const std::size_t begin = ++_i;
        bool escapes = false;
        for (;;) {
            if (_i >= _s.size()) throw GiveUp{};
            const auto c = static_cast<unsigned char>(_s[_i]);
            if (c == '"') break;
            if (c < 0x20) throw GiveUp{};
            if (c != '\\') {
                ++_i;
                continue;
            }
            escapes = true;
            if (_i + 1 >= _s.size()) throw GiveUp{};
            const char e = _s[_i + 1];
            if (e == 'u') {
                const auto u = unicode_escape(_s, _i);
                if (!u) throw GiveUp{};
                if (u->paired) {
                    _i += 12;
                } else {
                    if (is_high_surrogate(u->unit) || is_low_surrogate(u->unit)) throw GiveUp{};
                    _i += 6;
                }
            } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                _i += 2;
            } else {
                throw GiveUp{};
            }
        }
        const std::string_view body = _s.substr(begin, _i - begin);
        ++_i;
        return escapes ? decode_string(body) : std::string(body);
    }

    std::string_view _s;
    DocumentBuilder& _out;
    std::size_t _i = 0;
};

// The library's layout (dump with an indent of 2), written level by level
// with a stack of our own instead of one call per level, so that no depth
// the reader takes can exhaust the call stack. Each single value is written
// as the library writes it, but for the two kinds the library cannot hold.
class SettingsWriter {
public:
    SettingsWriter(std::string& out, std::string_view line_end) : _out(out), _line_end(line_end) {}
    // Compares what it writes with `expected` as it goes, a piece at a time,
    // and stops at the first difference; `out` then holds only a piece.
    SettingsWriter(std::string& out, std::string_view line_end, std::string_view expected)
        : _out(out), _line_end(line_end), _expected(expected), _comparing(true) {}

    // When comparing: whether the whole text equals the expected one.
    bool matches() {
        compare_piece();
        return !_differs && _compared == _expected.size();
    }

    void write(const ordered_json& doc) {
        struct Open {
            const ordered_json* container;
            ordered_json::const_iterator next;
        };
        std::vector<Open> open;
        auto begin = [&](const ordered_json& v) {
            if ((v.is_object() || v.is_array()) && !v.empty()) {
                _out.push_back(v.is_object() ? '{' : '[');
                open.push_back({&v, v.cbegin()});
            } else {
                single(v, open.size());
            }
        };
        begin(doc);
        while (!open.empty()) {
            if (_comparing && _out.size() >= kPiece) {
                compare_piece();
                if (_differs) return;
            }
            Open& top = open.back();
            const bool object = top.container->is_object();
            if (top.next == top.container->cend()) {
                new_line(open.size() - 1);
                _out.push_back(object ? '}' : ']');
                open.pop_back();
                continue;
            }
            if (top.next != top.container->cbegin()) _out.push_back(',');
            new_line(open.size());
            const ordered_json& value = *top.next;
            if (object) {
                string(top.next.key());
                _out.append(": ");
            }
            ++top.next;
            begin(value);  // may grow `open`: `top` is not used after this
        }
    }

private:
    static constexpr std::size_t kPiece = std::size_t{64} * 1024;

    void compare_piece() {
        if (!_comparing || _differs) return;
        if (_expected.substr(_compared, _out.size()) != _out) {
            _differs = true;
        } else {
            _compared += _out.size();
        }
        _out.clear();
    }

    void new_line(std::size_t depth) {
        _out.append(_line_end);
        _out.append(2 * depth, ' ');
    }

    // A value inside `depth` containers.
    void single(const ordered_json& v, std::size_t depth) {
        using value_t = ordered_json::value_t;
        switch (v.type()) {
            case value_t::object: _out.append("{}"); return;  // only empty ones come here
            case value_t::array: _out.append("[]"); return;
            case value_t::null: _out.append("null"); return;
            case value_t::boolean: _out.append(v.get<bool>() ? "true" : "false"); return;
            case value_t::number_integer: number(v.get<std::int64_t>()); return;
            case value_t::number_unsigned: number(v.get<std::uint64_t>()); return;
            case value_t::string: string(v.get_ref<const std::string&>()); return;
            case value_t::binary:
                if (const auto digits = big_integer_digits(v)) {
                    _out.append(*digits);
                    return;
                }
                break;
            default: break;
        }
        // Fractions (the library's shortest form that reads back the same),
        // and any other binary value, which the library lays out over lines
        // of its own, indented from the level it stands at.
        const std::string text = v.dump(2, ' ', true, ordered_json::error_handler_t::replace);
        for (const char c : text) {
            if (c == '\n') {
                new_line(depth);
            } else {
                _out.push_back(c);
            }
        }
    }

    template <class Integer>
    void number(Integer n) {
        char buf[24];
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
        _out.append(buf, end);
    }

    // ensure_ascii gives exactly the escapes of the file format: \" \\ \b \f
    // \n \r \t, \u00XX in lower case for other controls, U+007F and all
    // non-ASCII, surrogate pairs above U+FFFF, "/" as is. Invalid UTF-8 can
    // only come from a caller's record; it is written as U+FFFD rather than
    // failing every later save. A lone surrogate the reader took in (its
    // three-byte form, ED A0..BF 80..BF) is written as its escape again.
    void string(std::string_view s) {
        bool plain = true;
        for (const char c : s) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u > 0x7e || c == '"' || c == '\\') {
                plain = false;
                break;
            }
        }
        _out.push_back('"');
        if (plain) {
            _out.append(s);
        } else {
            std::size_t from = 0;
            for (std::size_t i = 0; i + 2 < s.size(); ++i) {
                const auto b0 = std::uint8_t(s[i]), b1 = std::uint8_t(s[i + 1]), b2 = std::uint8_t(s[i + 2]);
                if (b0 != 0xED || b1 < 0xA0 || b1 > 0xBF || b2 < 0x80 || b2 > 0xBF) continue;
                escaped(s.substr(from, i - from));
                const unsigned unit = 0xD000 | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", unit);
                _out.append(buf);
                i += 2;
                from = i + 1;
            }
            escaped(s.substr(from));
        }
        _out.push_back('"');
    }

    // The library's escapes of a piece of a string, without the quotes.
    void escaped(std::string_view piece) {
        if (piece.empty()) return;
        const std::string text =
            ordered_json(std::string(piece)).dump(-1, ' ', true, ordered_json::error_handler_t::replace);
        _out.append(text, 1, text.size() - 2);
    }

    std::string& _out;
    std::string_view _line_end;
    std::string_view _expected;
    bool _comparing = false;
    bool _differs = false;
    std::size_t _compared = 0;  // bytes of _expected matched so far
};

}  // namespace

std::string write_settings_text(const nlohmann::ordered_json& doc, std::string_view line_end) {
    std::string out;
    SettingsWriter(out, line_end).write(doc);
    return out;
}

bool settings_text_is(const nlohmann::ordered_json& doc, std::string_view bytes, std::string_view line_end) {
    std::string piece;
    SettingsWriter writer(piece, line_end, bytes);
    writer.write(doc);
    return writer.matches();
}

nlohmann::ordered_json read_settings_text(std::string_view bytes) {
    // The parser would skip a byte-order mark silently; the format refuses it.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        throw SettingsReadError("the text begins with a byte-order mark");
    }
    if (const auto bad = find_invalid_utf8(bytes)) {
        throw SettingsReadError("the text is not valid UTF-8 (byte " + std::to_string(*bad) + ")");
    }
    // The parser takes a NUL byte for the end of the input, so text after
    // one would go unseen; JSON text never holds a raw NUL.
    if (const auto nul = bytes.find('\0'); nul != std::string_view::npos) {
        throw SettingsReadError("the text holds a NUL byte (byte " + std::to_string(nul) + ")");
    }
    Fixups fix = scan_text(bytes);
    const std::string_view text = fix.text.empty() ? bytes : std::string_view(fix.text);
    // Strict parse: one value with white space around it, no comments, no
    // NaN or Infinity, fractions beyond double range refused. A repeated
    // member keeps the place of its first occurrence and the value of its
    // last.
    try {
        ordered_json doc;
        {
            // The builder takes its fix-ups as it goes: the quick one gets
            // copies, so that the library's parser finds them all after it.
            Fixups quick_fix{{}, fix.strings, fix.integers};
            DocumentBuilder builder(doc, quick_fix);
            try {
                QuickReader(text, builder).read();
                return doc;
            } catch (const QuickReader::GiveUp&) {
            }
        }
        DocumentBuilder builder(doc, fix);
        ordered_json::sax_parse(text.begin(), text.end(), &builder);
        return doc;
    } catch (const nlohmann::ordered_json::exception& e) {
        throw SettingsReadError(e.what());
    }
}

ordered_json big_integer(std::string_view digits) {
    return ordered_json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), kBigIntegerSubtype);
}

std::optional<std::string> big_integer_digits(const ordered_json& value) {
    if (!value.is_binary()) return std::nullopt;
    const auto& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != kBigIntegerSubtype) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace morvane
