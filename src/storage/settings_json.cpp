#include "settings_json.hpp"

#include "base/text.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace morvane {

namespace {

// Deeper documents are refused: writing and copying a document recurse once
// per level, and no settings file needs more than a handful of levels.
constexpr int kMaxNesting = 512;

bool nested_too_deep(std::string_view s) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : s) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNesting) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

using ordered_json = nlohmann::ordered_json;

// Builds the document from the parser's events. ordered_json looks a member
// up by walking its object, so the library's own builder makes a parse
// quadratic in the number of members ("profiles" holds one per profile).
// Here every member is appended to the object's storage directly, and an
// object that grows past a few members gets a hash index for the check
// against repeats. A repeated member keeps the place of its first occurrence
// and takes the value of its last, as the library's builder does.
class DocumentBuilder {
public:
    explicit DocumentBuilder(ordered_json& root) : _root(root) {}

    bool null() { return put(ordered_json(nullptr)); }
    bool boolean(bool v) { return put(ordered_json(v)); }
    bool number_integer(ordered_json::number_integer_t v) { return put(ordered_json(v)); }
    bool number_unsigned(ordered_json::number_unsigned_t v) { return put(ordered_json(v)); }
    bool number_float(ordered_json::number_float_t v, const std::string&) { return put(ordered_json(v)); }
    bool string(std::string& v) { return put(ordered_json(std::move(v))); }
    bool binary(ordered_json::binary_t& v) { return put(ordered_json::binary(std::move(v))); }

    bool start_object(std::size_t) {
        ordered_json* obj = open(ordered_json::object());
        _stack.push_back({obj, {}, nullptr});
        return true;
    }
    bool key(std::string& name) {
        Level& top = _stack.back();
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
        // Into the object's own storage once, in order, at its final size.
        Level& top = _stack.back();
        auto& storage = *top.value->get_ptr<ordered_json::object_t*>();
        storage.reserve(top.members.size());
        for (auto& [name, value] : top.members) storage.emplace_back(std::move(name), std::move(value));
        _stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        ordered_json* arr = open(ordered_json::array());
        _stack.push_back({arr, {}, nullptr});
        return true;
    }
    bool end_array() {
        _stack.pop_back();
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        throw ex;
    }

private:
    static constexpr std::size_t kIndexFrom = 16;

    struct Level {
        ordered_json* value;
        // An object's members while it is read: movable names, so growing
        // the list never copies them (ordered_json's own are const).
        std::vector<std::pair<std::string, ordered_json>> members;
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    };

    // Places a value where the parser stands: the whole document, the next
    // element of an array, or the member whose name came last.
    ordered_json* open(ordered_json&& v) {
        if (_stack.empty()) {
            _root = std::move(v);
            return &_root;
        }
        ordered_json& parent = *_stack.back().value;
        if (parent.is_array()) {
            auto& elements = *parent.get_ptr<ordered_json::array_t*>();
            elements.push_back(std::move(v));
            return &elements.back();
        }
        *_slot = std::move(v);
        return _slot;
    }
    bool put(ordered_json&& v) {
        open(std::move(v));
        return true;
    }

    ordered_json& _root;
    std::vector<Level> _stack;
    ordered_json* _slot = nullptr;
};

}  // namespace

std::string write_settings_text(const nlohmann::ordered_json& doc, std::string_view line_end) {
    // ensure_ascii gives exactly the escapes of the file format: \" \\ \b \f
    // \n \r \t, \u00XX in lower case for other controls, U+007F and all
    // non-ASCII, surrogate pairs above U+FFFF, "/" as is. Invalid UTF-8 can
    // only come from a caller's record; it is written as U+FFFD rather than
    // failing every later save.
    std::string text = doc.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
    if (line_end == "\n") return text;
    // Every control character inside a string has been escaped, so each raw
    // LF left in the text is a line break of the layout.
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        if (c == '\n') {
            out.append(line_end);
        } else {
            out.push_back(c);
        }
    }
    return out;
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
    if (nested_too_deep(bytes)) {
        throw SettingsReadError("the text nests deeper than " + std::to_string(kMaxNesting) +
                                " levels");
    }
    // Strict parse: one value with white space around it, no comments, no
    // NaN or Infinity, numbers beyond double range refused. A repeated member
    // keeps the place of its first occurrence and the value of its last.
    try {
        ordered_json doc;
        DocumentBuilder builder(doc);
        ordered_json::sax_parse(bytes.begin(), bytes.end(), &builder);
        return doc;
    } catch (const nlohmann::ordered_json::exception& e) {
        throw SettingsReadError(e.what());
    }
}

}  // namespace morvane
