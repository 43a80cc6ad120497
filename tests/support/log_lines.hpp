#pragma once
// The window's activity log as a test reads it: every posted line written,
// the lines with their formats, and the level a line was written at.

#include "support/app_window.hpp"

#include <QColor>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTextBlock>
#include <QTextCharFormat>

#include <vector>

namespace morvane::testing {

// Writes every log line and step posted so far. The window writes waiting
// lines a few milliseconds at a time, so one pass may leave some waiting.
inline void flush_log() {
    do QCoreApplication::sendPostedEvents();
    while (GuiSteps::any_waiting());
}

struct LogLine {
    QString text;
    QTextCharFormat format;  // of the line's first fragment; the block's when it has none
    QColor colour() const { return format.foreground().color(); }
};

// The lines the view shows, in order. The line break after the last line
// leaves an empty block at the end, which is not a line.
inline std::vector<LogLine> log_lines(const QPlainTextEdit* view) {
    std::vector<LogLine> out;
    if (!view) return out;
    for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next()) {
        if (b.text().isEmpty() && !b.next().isValid()) break;
        QTextCharFormat f = b.charFormat();
        if (auto it = b.begin(); !it.atEnd()) f = it.fragment().charFormat();
        out.push_back({b.text(), f});
    }
    return out;
}

inline QStringList log_texts(const AppUI& ui) {
    QStringList out;
    for (const auto& line : log_lines(ui.log_panel().widgets().log_text)) out << line.text;
    return out;
}

// The level of the log line `line` (by its colour tag), "?" for a colour of
// no level, or empty when the log holds no such line.
inline QString log_level(const AppUI& ui, const QString& line) {
    for (const auto& l : log_lines(ui.log_panel().widgets().log_text)) {
        if (l.text != line) continue;
        for (LogLevel level : {LogLevel::info, LogLevel::success, LogLevel::warning, LogLevel::error,
                               LogLevel::highlight})
            if (ui.log_panel().level_format(level).foreground().color() == l.colour())
                return QString::fromLatin1(to_text(level));
        return QStringLiteral("?");
    }
    return {};
}

}  // namespace morvane::testing
