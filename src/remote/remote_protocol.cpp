/*
 * Turns requests and answers into single protocol lines and reads them back. Both parsers first
 * pass the line through the same check of length, characters, prefix and version, then interpret
 * the remaining fields themselves. Free text travels percent-encoded, so a space inside it cannot
 * be taken for a field separator. Parsing reports failure as a ParseError value holding a message,
 * and no state is kept between calls.
 */
#include "remote_protocol.hpp"

#include <QList>
#include <QStringDecoder>

namespace morvane::remote {

namespace {

// The version number follows the slash directly, so cutting this prefix off "MORVANE/1" leaves
// "1".
const QByteArray kMagic = QByteArrayLiteral("MORVANE/");

// Returns -1 for a character that is no hex digit; decode relies on that to refuse a bad escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The same characters that toPercentEncoding leaves unescaped by default, so what encode writes
// passes decode.
bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Strict: every byte is unreserved or a %XX escape, and the bytes are UTF-8.
std::optional<QString> decode(const QByteArray& field) {
    QByteArray bytes;
    bytes.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (c == '%') {
            // Both digits must lie inside the field: for "%4", i is 0 and the size 2, so it is
            // refused before field[i + 1] and field[i + 2] are read.
            if (i + 2 >= field.size()) return std::nullopt;
            const int hi = hex_value(field[i + 1]);
            const int lo = hex_value(field[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // For "%2F", hi is 2 and lo is 15, giving 47, the byte for '/'.
            bytes.append(char(hi * 16 + lo));
            i += 2;
        } else if (unreserved(c)) {
            bytes.append(c);
        } else {
            return std::nullopt;
        }
    }
    QStringDecoder utf8(QStringConverter::Utf8);
    QString text = utf8(bytes);
    // An escaped zero byte (%00) is valid UTF-8, so it needs its own test to be refused.
    if (utf8.hasError() || text.contains(QChar(0))) return std::nullopt;
    return text;
}

QByteArray encode(const QString& text) { return text.toUtf8().toPercentEncoding(); }

// The fields of a line after the version, or why there are none.
std::variant<QList<QByteArray>, ParseError> split_line(const QByteArray& line, const char* what) {
    // The newline is already gone but counts towards the limit, so 1023 bytes pass and 1024 do
    // not.
    if (line.size() + 1 > kMaxLineBytes) return ParseError{QStringLiteral("The %1 is too long.").arg(what)};
    if (line.isEmpty()) return ParseError{QStringLiteral("The %1 is empty.").arg(what)};
    for (char c : line) {
        if (c != ' ' && (c < 0x21 || c > 0x7e))
            return ParseError{QStringLiteral("The %1 holds bytes that are not printable text.").arg(what)};
    }
    const QList<QByteArray> fields = line.split(' ');
    // A leading, trailing or doubled space shows up here as an empty field, so exactly one space
    // separates fields.
    for (const QByteArray& f : fields) {
        if (f.isEmpty()) return ParseError{QStringLiteral("The %1 has an empty field.").arg(what)};
    }
    const QByteArray& head = fields.front();
    if (!head.startsWith(kMagic)) return ParseError{QStringLiteral("This is not a Morvane %1.").arg(what)};
    const QByteArray version = head.mid(kMagic.size());
    // Six digits at most, so toInt below cannot overflow.
    bool digits = !version.isEmpty() && version.size() <= 6;
    for (char c : version) digits = digits && c >= '0' && c <= '9';
    if (!digits) return ParseError{QStringLiteral("This is not a Morvane %1.").arg(what)};
    if (version.toInt() != kVersion) {
        return ParseError{QStringLiteral("Protocol version %1 is not supported (this Morvane speaks version %2).")
                              .arg(QString::fromLatin1(version))
                              .arg(kVersion)};
    }
    // Empty when the line holds only the prefix and version; both callers check for that before
    // taking a field.
    return fields.mid(1);
}

}  // namespace

QString verb_name(Verb v) {
    switch (v) {
    case Verb::show: return QStringLiteral("show");
    case Verb::start: return QStringLiteral("start");
    case Verb::stop: return QStringLiteral("stop");
    case Verb::toggle: return QStringLiteral("toggle");
    case Verb::status: return QStringLiteral("status");
    case Verb::report: return QStringLiteral("report");
    }
    return {};
}

std::variant<Request, ParseError> parse_request(const QByteArray& line) {
    auto split = split_line(line, "request");
    if (auto* e = std::get_if<ParseError>(&split)) return *e;
    const QList<QByteArray>& fields = std::get<QList<QByteArray>>(split);
    if (fields.isEmpty()) return ParseError{QStringLiteral("The request names nothing to do.")};
    Request r;
    const QByteArray& verb = fields.front();
    bool known = false;
    // Compares with verb_name, which format_request also writes, so the spellings cannot drift
    // apart. A new verb must be added to this list too, or it is answered as unknown.
    for (Verb v : {Verb::show, Verb::start, Verb::stop, Verb::toggle, Verb::status, Verb::report}) {
        if (verb == verb_name(v).toLatin1()) {
            r.verb = v;
            known = true;
        }
    }
    if (!known) return ParseError{QStringLiteral("Unknown request '%1'.").arg(QString::fromLatin1(verb))};
    const bool takes_profile = r.verb == Verb::start || r.verb == Verb::toggle;
    // The count includes the verb itself: "start" may have two fields, "stop" only one.
    if (fields.size() > (takes_profile ? 2 : 1)) {
        return ParseError{QStringLiteral("Too many fields for '%1'.").arg(verb_name(r.verb))};
    }
    if (fields.size() == 2) {
        const auto name = decode(fields[1]);
        if (!name || name->isEmpty()) return ParseError{QStringLiteral("The profile name is not well encoded.")};
        r.profile = *name;
    }
    return r;
}

std::variant<Answer, ParseError> parse_answer(const QByteArray& line) {
    auto split = split_line(line, "answer");
    if (auto* e = std::get_if<ParseError>(&split)) return *e;
    const QList<QByteArray>& fields = std::get<QList<QByteArray>>(split);
    // One field is a bare result, two are a result and its text.
    if (fields.isEmpty() || fields.size() > 2) return ParseError{QStringLiteral("The answer is not understood.")};
    Answer a;
    if (fields[0] == "ok") {
        a.result = Result::ok;
    } else if (fields[0] == "refused") {
        a.result = Result::refused;
    } else if (fields[0] == "bad") {
        a.result = Result::bad;
    } else {
        return ParseError{QStringLiteral("The answer is not understood.")};
    }
    if (fields.size() == 2) {
        const auto text = decode(fields[1]);
        if (!text) return ParseError{QStringLiteral("The answer is not understood.")};
        a.text = *text;
    }
    return a;
}

QByteArray format_request(const Request& r) {
    QByteArray line = kMagic + QByteArray::number(kVersion) + ' ' + verb_name(r.verb).toLatin1();
    if (r.profile) line += ' ' + encode(*r.profile);
    return line + '\n';
}

QByteArray format_answer(const Answer& a) {
    // Indexed by the value of Result, so the order must match the enum: refused is 1 and picks
    // "refused".
    static const char* names[] = {"ok", "refused", "bad"};
    QByteArray line = kMagic + QByteArray::number(kVersion) + ' ' + names[int(a.result)];
    // Empty text adds no field, because a trailing space would make split_line refuse the line. A
    // refused answer with the text "not ready" becomes "MORVANE/1 refused not%20ready".
    if (!a.text.isEmpty()) line += ' ' + encode(a.text);
    return line + '\n';
}

}  // namespace morvane::remote
