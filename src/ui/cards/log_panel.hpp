#pragma once
// The activity log card: every line the controller logs, in the colour of
// its level, with the card's own scroll bar coupled to the view.

#include "engine/enums.hpp"
#include "ui/window/gui_post.hpp"

#include <QFrame>
#include <QTextCharFormat>

#include <cstdint>
#include <map>
#include <vector>

class QPlainTextEdit;
class QScrollBar;

namespace morvane {

class RunController;

// The view keeps the newest lines only, so that a run of days keeps its
// memory and its repaints flat. Older lines go in blocks of
// kLogDropBlock, so a drop is rare and each appended line stays cheap.
inline constexpr int kLogKeptLines = 10000;
inline constexpr int kLogDropBlock = 1000;

class LogPanel : public QFrame {
    Q_OBJECT
public:
    LogPanel(RunController& controller, QWidget* parent);

    // The view and its scroll bar.
    struct Widgets {
        QPlainTextEdit* log_text = nullptr;
        QScrollBar* log_scroll = nullptr;  // the card's own bar, coupled both ways with the view's
    };
    const Widgets& widgets() const { return _w; }
    // The format a line of `level` is written in.
    QTextCharFormat level_format(LogLevel level) const;
    // The first `lines` lines written (the start notices) stay at the top
    // when older lines are dropped, until CLEAR LOG.
    void keep_at_top(std::int64_t lines) { _keep_top = lines; }

private:
    void _write_lines(const std::vector<GuiSteps::Line>& lines, std::int64_t skipped);
    // Drops the oldest lines but the top ones, all of them when `all`, and
    // counts `skipped` lines that never came in with them.
    void _drop_oldest(bool all = false, std::int64_t skipped = 0);

    Widgets _w;
    std::map<LogLevel, QTextCharFormat> _log_tags;
    std::int64_t _keep_top = 0;  // lines, of those written, that stay at the top
    std::int64_t _written = 0;   // lines written since the last clear
    std::int64_t _dropped = 0;   // lines dropped since the last clear; a notice line says how many
};

}  // namespace morvane
