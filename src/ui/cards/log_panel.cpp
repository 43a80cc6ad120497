// The activity log: its card, the level colours, and the lines the
// controller logs, written in posting order. CLEAR LOG and TOGGLE LOG are
// the controls card's buttons; the window hides and shows this card.

#include "log_panel.hpp"

#include "ui/run_controller.hpp"
#include "ui/window/card_kit.hpp"
#include "ui/window/theme.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

namespace morvane {

LogPanel::LogPanel(RunController& controller, QWidget* parent) : QFrame(parent) {
    make_card(this, false);  // its view scrolls itself
    auto* lay = qobject_cast<QVBoxLayout*>(layout());

    // Title on the left, caption on the right, in one row.
    auto* header = styled_frame(this, "CardPlain");
    auto* hl = bare_row(header);
    auto* title = styled_label(QStringLiteral("Activity Log"), header, "CardTitle");
    auto* caption = styled_label(QStringLiteral("Professional real-time logging"), header, "Caption");
    hl->addWidget(title, 0, Qt::AlignLeft | Qt::AlignVCenter);
    hl->addStretch(1);
    hl->addWidget(caption, 0, Qt::AlignRight | Qt::AlignVCenter);
    lay->addWidget(header);
    lay->addSpacing(15);

    // The view and its bar in a bordered frame. The view sits 1 px inside
    // the frame, so the frame's colour shows as a thin edge around it.
    auto* frame = styled_frame(this, "LogFrame");
    auto* fl = new QHBoxLayout(frame);
    fl->setContentsMargins(1, 1, 0, 1);
    fl->setSpacing(1);
    lay->addWidget(frame, 1);

    _w.log_text = new QPlainTextEdit(frame);
    set_kind(_w.log_text, "TextView");
    _w.log_text->setFrameShape(QFrame::NoFrame);
    _w.log_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    _w.log_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    _w.log_text->setUndoRedoEnabled(false);  // an undo history of every line would only grow
    _w.log_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _w.log_text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    fl->addWidget(_w.log_text, 1);

    // The card's own scroll bar along the right side, coupled both ways with
    // the view's (hidden) one.
    _w.log_scroll = new QScrollBar(Qt::Vertical, frame);
    fl->addWidget(_w.log_scroll);
    QScrollBar* inner = _w.log_text->verticalScrollBar();
    auto sync_range = [this, inner] {
        _w.log_scroll->setRange(inner->minimum(), inner->maximum());
        _w.log_scroll->setPageStep(inner->pageStep());
        _w.log_scroll->setSingleStep(inner->singleStep());
        _w.log_scroll->setValue(inner->value());
    };
    connect(inner, &QScrollBar::rangeChanged, _w.log_scroll, sync_range);
    connect(inner, &QScrollBar::valueChanged, _w.log_scroll, [this](int v) {
        if (_w.log_scroll->value() != v) _w.log_scroll->setValue(v);
    });
    connect(_w.log_scroll, &QScrollBar::valueChanged, inner, [inner](int v) {
        if (inner->value() != v) inner->setValue(v);
    });
    sync_range();

    // One colour per level.
    const std::pair<LogLevel, const char*> levels[] = {
        {LogLevel::info, fixed_colours::log_info},       {LogLevel::success, fixed_colours::log_success},
        {LogLevel::warning, fixed_colours::log_warning}, {LogLevel::error, fixed_colours::log_error},
        {LogLevel::highlight, fixed_colours::log_highlight},
    };
    for (const auto& [level, colour] : levels) {
        QTextCharFormat f;
        f.setForeground(QColor(colour));
        _log_tags[level] = f;
    }
    // The view may be shorter than the toolkit's default minimum, down to
    // three lines, which leaves a short window more room for the cards.
    _w.log_text->setMinimumHeight(3 * _w.log_text->fontMetrics().lineSpacing() +
                                2 * static_cast<int>(_w.log_text->document()->documentMargin()));

    connect(&controller, &RunController::lines_logged, this,
            [this](const std::vector<GuiSteps::Line>& lines) { _write_lines(lines); });
    connect(&controller, &RunController::log_cleared, _w.log_text, &QPlainTextEdit::clear);
}

QTextCharFormat LogPanel::level_format(LogLevel level) const {
    const auto it = _log_tags.find(level);
    return it == _log_tags.end() ? QTextCharFormat() : it->second;
}

void LogPanel::_write_lines(const std::vector<GuiSteps::Line>& lines) {
    QTextCursor cur(_w.log_text->document());
    cur.movePosition(QTextCursor::End);
    // One edit block: the view lays out and repaints once for all of them.
    cur.beginEditBlock();
    for (const auto& [msg, level] : lines) {
        // Plain text, never markup: a profile named "<b>x</b>" shows as typed.
        cur.insertText(msg + QLatin1Char('\n'), level_format(level));
    }
    cur.endEditBlock();
    QScrollBar* sb = _w.log_text->verticalScrollBar();
    sb->setValue(sb->maximum());
}

}  // namespace morvane
