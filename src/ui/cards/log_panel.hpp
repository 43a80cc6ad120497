#pragma once
// The activity log card: every line the controller logs, in the colour of
// its level, with the card's own scroll bar coupled to the view.

#include "engine/enums.hpp"
#include "ui/window/gui_post.hpp"

#include <QFrame>
#include <QTextCharFormat>

#include <map>
#include <vector>

class QPlainTextEdit;
class QScrollBar;

namespace morvane {

class RunController;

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

private:
    void _write_lines(const std::vector<GuiSteps::Line>& lines);

    Widgets _w;
    std::map<LogLevel, QTextCharFormat> _log_tags;
};

}  // namespace morvane
