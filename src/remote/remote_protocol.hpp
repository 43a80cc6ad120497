#pragma once
// The text protocol between `morvane --start` (and the other command-line
// requests, and a second start) and the running window, over the instance's
// local socket. One request line, one answer line, then the connection ends.
//
//   request:  MORVANE/1 <verb>[ <profile>]\n
//   answer:   MORVANE/1 <result>[ <text>]\n
//
// Verbs: show, start, stop, toggle, status, report; only start and toggle take a
// profile. Results: ok, refused (the window would not do it; the text says
// why), bad (a malformed request or an unknown profile). The profile and the
// text are percent-encoded UTF-8: every byte outside A-Z a-z 0-9 - . _ ~ is
// written %XX, so a line holds only printable ASCII and single spaces. A line
// is at most kMaxLineBytes long, its newline included. The answer to status
// is "running <profile>" or "stopped <profile>"; the answer to report is the
// status as one JSON object (status_report.hpp).

#include <QByteArray>
#include <QString>

#include <optional>
#include <variant>

namespace morvane::remote {

inline constexpr int kVersion = 1;
inline constexpr int kMaxLineBytes = 1024;

enum class Verb { show, start, stop, toggle, status, report };
enum class Result { ok, refused, bad };

struct Request {
    Verb verb = Verb::status;
    std::optional<QString> profile;
};

struct Answer {
    Result result = Result::ok;
    QString text;
};

// Why a line is not a request (or not an answer); shown to the user.
struct ParseError {
    QString message;
};

QString verb_name(Verb v);

// `line` without its newline.
std::variant<Request, ParseError> parse_request(const QByteArray& line);
std::variant<Answer, ParseError> parse_answer(const QByteArray& line);

// Whole lines, newline included.
QByteArray format_request(const Request& r);
QByteArray format_answer(const Answer& a);

}  // namespace morvane::remote
