// The activity log: its card, the level colours, and the lines the
// controller logs, written in posting order. CLEAR LOG and TOGGLE LOG are
// the controls card's buttons; the window hides and shows this card.

#include "log_panel.hpp"

#include "ui/run_controller.hpp"
#include "ui/window/card_kit.hpp"
#include "ui/window/theme.hpp"

#include <QHBoxLayout>
#include <QLocale>
#include <QMetaObject>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>

namespace morvane {

namespace {

// The view's layout. A line goes in as its text and a line break at the
// start of the empty last block, so the change ends one character short of
// that block; the plain layout then takes it for an edit amid the text and
// repaints the whole view. Counting the last block's one character into the
// change lets it see an append, which repaints the new line alone.
class LogLayout final : public QPlainTextDocumentLayout {
public:
    using QPlainTextDocumentLayout::QPlainTextDocumentLayout;

protected:
    void documentChanged(int from, int removed, int added) override {
        if (removed == 0 && added > 0 && from + added == document()->lastBlock().position()) ++added;
        QPlainTextDocumentLayout::documentChanged(from, removed, added);
    }
};

// The log's view, marked opaque: it fills its own background, so a new
// line repaints the view alone, not the card and the window beneath it,
// and the toolkit scrolls by moving the pixels already drawn and painting
// only the strip that came into view.
class LogView final : public QPlainTextEdit {
public:
    explicit LogView(QWidget* parent) : QPlainTextEdit(parent), _background(fixed_colours::text_view_field) {
        auto* doc = new QTextDocument(this);
        doc->setDocumentLayout(new LogLayout(doc));
        setDocument(doc);
        viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent* e) override {
        {
            QPainter p(viewport());
            p.fillRect(e->rect(), _background);
        }
        QPlainTextEdit::paintEvent(e);
    }

private:
    const QColor _background;
};

// The card's scroll bar. A log of thousands of lines moves its handle by
// less than a pixel a line, and a new line passes through states that
// differ (the range grows before the value follows), so the bar looks again
// once the turn's changes are done and repaints only if it looks otherwise
// than it was drawn.
class LogScrollBar final : public QScrollBar {
public:
    using QScrollBar::QScrollBar;

protected:
    void sliderChange(SliderChange) override {
        if (_look_posted) return;
        _look_posted = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                _look_posted = false;
                if (look() != _drawn) update();
            },
            Qt::QueuedConnection);
    }
    void paintEvent(QPaintEvent* e) override {
        _drawn = look();
        QScrollBar::paintEvent(e);
    }

private:
    // What the bar shows: its handle, and whether it stands at either end
    // (where an arrow may grey out).
    struct Look {
        QRect handle;
        bool at_start = false, at_end = false;
        bool operator==(const Look&) const = default;
    };
    Look look() const {
        QStyleOptionSlider opt;
        initStyleOption(&opt);
        return {style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, this),
                value() == minimum(), value() == maximum()};
    }
    Look _drawn{QRect(-1, -1, 0, 0)};  // nothing drawn yet
    bool _look_posted = false;
};

}  // namespace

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

    _w.log_text = new LogView(frame);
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
    _w.log_scroll = new LogScrollBar(Qt::Vertical, frame);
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
            [this](const std::vector<GuiSteps::Line>& lines, std::int64_t skipped) { _write_lines(lines, skipped); });
    connect(&controller, &RunController::log_cleared, this, [this] {
        _w.log_text->clear();
        _keep_top = _written = _dropped = 0;
    });
}

QTextCharFormat LogPanel::level_format(LogLevel level) const {
    const auto it = _log_tags.find(level);
    return it == _log_tags.end() ? QTextCharFormat() : it->second;
}

void LogPanel::_write_lines(const std::vector<GuiSteps::Line>& lines, std::int64_t skipped) {
    if (skipped > 0) {
        // Lines left out on their way, newer than every line the view holds
        // but the top ones: those go as well, as they would have once the
        // left-out ones were written.
        if (_written < _keep_top) _keep_top = _written;  // the rest of the top never came
        _drop_oldest(true, skipped);
    }
    QTextCursor cur(_w.log_text->document());
    cur.movePosition(QTextCursor::End);
    // One edit block: the view lays out and repaints once for all of them.
    cur.beginEditBlock();
    for (const auto& [msg, level] : lines) {
        // Plain text, never markup: a profile named "<b>x</b>" shows as typed.
        cur.insertText(msg + QLatin1Char('\n'), level_format(level));
    }
    cur.endEditBlock();
    _written += static_cast<std::int64_t>(lines.size());
    // The document holds one block per line, and an empty one after the last.
    if (_w.log_text->document()->blockCount() - 1 > kLogKeptLines + kLogDropBlock) _drop_oldest();
    // To the newest line. The empty block after it stays just out of view
    // (the bar counts lines), so that a log two lines high shows two lines,
    // not one and an empty row.
    QScrollBar* sb = _w.log_text->verticalScrollBar();
    sb->setValue(std::max(sb->minimum(), sb->maximum() - 1));
}

void LogPanel::_drop_oldest(bool all, std::int64_t skipped) {
    QTextDocument* doc = _w.log_text->document();
    const int lines = doc->blockCount() - 1;
    // The lines kept at the top, of those still there, then the notice of
    // the drop once there is one.
    const int top = static_cast<int>(std::min(_keep_top, _written));
    const bool had_notice = _dropped > 0;
    const int first = top + (had_notice ? 1 : 0);
    const int droppable = lines - first;
    if (!all && droppable <= kLogKeptLines + kLogDropBlock) return;
    // Text typed into the view may have taken lines away.
    const int drop = std::max(0, all ? droppable : droppable - kLogKeptLines);

    QTextCursor cur(doc);
    cur.beginEditBlock();
    if (drop > 0) {
        cur.setPosition(doc->findBlockByNumber(first).position());
        cur.setPosition(doc->findBlockByNumber(first + drop).position(), QTextCursor::KeepAnchor);
        cur.removeSelectedText();
    }
    _dropped += drop + skipped;
    // One line, in place of the dropped ones, says how many went.
    const QLocale digits(QLocale::English, QLocale::UnitedStates);  // 12,000 wherever Morvane runs
    const QString notice = QStringLiteral("… %1 older lines dropped: the log keeps the newest %2")
                               .arg(digits.toString(static_cast<qlonglong>(_dropped)), digits.toString(kLogKeptLines));
    if (had_notice) {
        cur.setPosition(doc->findBlockByNumber(top).position());
        cur.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        cur.insertText(notice, level_format(LogLevel::info));
    } else {
        cur.setPosition(doc->findBlockByNumber(top).position());
        cur.insertText(notice + QLatin1Char('\n'), level_format(LogLevel::info));
    }
    cur.endEditBlock();
}

}  // namespace morvane
