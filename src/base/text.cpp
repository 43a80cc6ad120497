#include "base/text.hpp"

#include <cstdint>
#include <cstring>

#include <QByteArray>
#include <QChar>
#include <QList>
#include <QString>
#include <QStringView>

namespace morvane {
namespace {

QString to_qstring(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string to_std(const QString& s) {
    const QByteArray out = s.toUtf8();
    return std::string(out.constData(), static_cast<std::size_t>(out.size()));
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Letters with a case, as the final-sigma rule counts them.
bool is_cased(char32_t c) {
    return QChar::isUpper(c) || QChar::isLower(c) || QChar::isTitleCase(c);
}

// Characters the final-sigma rule looks through: marks, format characters,
// modifiers and the in-word punctuation of Unicode's word breaking.
bool is_case_ignorable(char32_t c) {
    switch (QChar::category(c)) {
        case QChar::Mark_NonSpacing:
        case QChar::Mark_Enclosing:
        case QChar::Other_Format:
        case QChar::Letter_Modifier:
        case QChar::Symbol_Modifier:
            return true;
        default:
            break;
    }
    switch (c) {
        case U'\'': case U'.': case U':': case U'^': case U'`':
        case 0x00B7: case 0x0387: case 0x05F4: case 0x2018: case 0x2019: case 0x2024:
        case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
            return true;
        default:
            return false;
    }
}

// Whether the capital sigma at `at` (an index into the code points) ends a
// word: a cased letter before it and none after it, looking through
// case-ignorable characters on both sides.
bool sigma_is_final(const std::vector<char32_t>& cps, std::size_t at) {
    bool cased_before = false;
    for (std::size_t i = at; i-- > 0;) {
        if (is_case_ignorable(cps[i])) continue;
        cased_before = is_cased(cps[i]);
        break;
    }
    if (!cased_before) return false;
    for (std::size_t i = at + 1; i < cps.size(); ++i) {
        if (is_case_ignorable(cps[i])) continue;
        return !is_cased(cps[i]);
    }
    return true;
}

}  // namespace

std::optional<Utf8Char> first_char(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) return Utf8Char{b0, 1};
    std::size_t size = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range the second byte may take
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        size = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        size = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        size = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
        return std::nullopt;
    }
    if (text.size() < size) return std::nullopt;
    const auto b1 = static_cast<unsigned char>(text[1]);
    if (b1 < lo || b1 > hi) return std::nullopt;
    for (std::size_t i = 1; i < size; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (!is_continuation(b)) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    return Utf8Char{cp, size};
}

std::optional<Utf8Char> last_char(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // The lead byte is at most three continuation bytes back.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    const auto c = first_char(text.substr(start));
    if (!c || c->size != text.size() - start) return std::nullopt;
    return c;
}

std::optional<std::size_t> find_invalid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs of ASCII, the bulk of a settings file, eight bytes at a time.
        while (i + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, sizeof word);
            if (word & 0x8080808080808080u) break;
            i += 8;
        }
        if (i >= text.size()) break;
        const auto c = first_char(text.substr(i));
        if (!c) return i;
        i += c->size;
    }
    return std::nullopt;
}

std::vector<std::string> split_characters(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t size = 1;
        if (const auto c = first_char(text.substr(i))) {
            size = c->size;
        } else {
            while (i + size < text.size() && is_continuation(static_cast<unsigned char>(text[i + size]))) ++size;
        }
        out.emplace_back(text.substr(i, size));
        i += size;
    }
    return out;
}

std::string utf8_of(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        if (cp >= 0xD800 && cp <= 0xDFFF) return {};
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

std::string unicode_upper(std::string_view utf8) {
    // QString applies the full mappings of SpecialCasing as well.
    return to_std(to_qstring(utf8).toUpper());
}

std::string unicode_lower(std::string_view utf8) {
    const QString text = to_qstring(utf8);
    // Qt has no context-dependent mappings; the only one that applies to
    // every language is the final sigma.
    if (!text.contains(QChar(0x03A3))) return to_std(text.toLower());
    const QList<uint> ucs4 = text.toUcs4();
    const std::vector<char32_t> cps(ucs4.begin(), ucs4.end());
    QString out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        if (cps[i] == 0x03A3 && sigma_is_final(cps, i)) {
            out += QChar(0x03C2);
        } else {
            const char32_t one[] = {cps[i]};
            out += QString::fromUcs4(one, 1).toLower();
        }
    }
    return to_std(out);
}

}  // namespace morvane
