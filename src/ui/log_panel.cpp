// The activity log: its card, the level colours, appending from any thread,
// CLEAR LOG and TOGGLE LOG.

#include "app_ui.hpp"
#include "gui_post.hpp"

#include "theme.hpp"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSplitter>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

namespace morvane {

void AppUI::_build_log() {
    auto* lay = qobject_cast<QVBoxLayout*>(log_container->layout());

    // 1. header row
    auto* header = new QFrame(log_container);
    set_kind(header, "CardPlain");
    auto* hl = new QHBoxLayout(header);
    hl->setContentsMargins(0, 0, 0, 0);
    hl->setSpacing(0);
    auto* title = new QLabel(QStringLiteral("Activity Log"), header);
    set_kind(title, "CardTitle");
    auto* caption = new QLabel(QStringLiteral("Professional real-time logging"), header);
    set_kind(caption, "Caption");
    hl->addWidget(title, 0, Qt::AlignLeft | Qt::AlignVCenter);
    hl->addStretch(1);
    hl->addWidget(caption, 0, Qt::AlignRight | Qt::AlignVCenter);
    lay->addWidget(header);
    lay->addSpacing(15);

    // 2. the bordered frame
    auto* frame = new QFrame(log_container);
    set_kind(frame, "LogFrame");
    auto* fl = new QHBoxLayout(frame);
    // 4. the view sits 1 px inside the frame, so its colour shows as a thin edge
    fl->setContentsMargins(1, 1, 0, 1);
    fl->setSpacing(1);
    lay->addWidget(frame, 1);

    log_text = new QPlainTextEdit(frame);
    set_kind(log_text, "TextView");
    log_text->setFrameShape(QFrame::NoFrame);
    log_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    log_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    log_text->setUndoRedoEnabled(false);  // an undo history of every line would only grow
    log_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    log_text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    fl->addWidget(log_text, 1);

    // 3. the card's own scroll bar along the right side, coupled both ways
    // with the view's (hidden) one.
    log_scroll = new QScrollBar(Qt::Vertical, frame);
    fl->addWidget(log_scroll);
    QScrollBar* inner = log_text->verticalScrollBar();
    auto sync_range = [this, inner] {
        log_scroll->setRange(inner->minimum(), inner->maximum());
        log_scroll->setPageStep(inner->pageStep());
        log_scroll->setSingleStep(inner->singleStep());
        log_scroll->setValue(inner->value());
    };
    connect(inner, &QScrollBar::rangeChanged, log_scroll, sync_range);
    connect(inner, &QScrollBar::valueChanged, log_scroll, [this](int v) {
        if (log_scroll->value() != v) log_scroll->setValue(v);
    });
    connect(log_scroll, &QScrollBar::valueChanged, inner, [inner](int v) {
        if (inner->value() != v) inner->setValue(v);
    });
    sync_range();

    // 5. one colour per level
    const std::pair<const char*, const char*> levels[] = {
        {"info", "#b0b2b8"}, {"success", "#1f8b4c"}, {"warning", "#f39c12"},
        {"error", "#e74c3c"}, {"highlight", "#ff2d3a"},
    };
    for (const auto& [name, colour] : levels) {
        QTextCharFormat f;
        f.setForeground(QColor(colour));
        log_tags[QString::fromLatin1(name)] = f;
    }
}

void AppUI::append_log(const QString& msg, const QString& level) {
    // Any thread: copy the arguments and queue; the queue keeps posting order.
    _gui_steps.post_line(msg, level);
}

void AppUI::_write_log_lines(const std::vector<GuiSteps::Line>& lines) {
    if (!log_text) return;
    QTextCursor cur(log_text->document());
    cur.movePosition(QTextCursor::End);
    // One edit block: the view lays out and repaints once for all of them.
    cur.beginEditBlock();
    for (const auto& [msg, level] : lines) {
        auto it = log_tags.find(level);
        if (it == log_tags.end()) {
            // A level of no known name shows in the view's own text colour.
            it = log_tags.emplace(level, QTextCharFormat()).first;
        }
        // Plain text, never markup: a profile named "<b>x</b>" shows as typed.
        cur.insertText(msg + QLatin1Char('\n'), it->second);
    }
    cur.endEditBlock();
    QScrollBar* sb = log_text->verticalScrollBar();
    sb->setValue(sb->maximum());
}

void AppUI::on_clear() {
    log_text->clear();
    append_log(QStringLiteral("Log cleared"), QStringLiteral("info"));
}

void AppUI::toggle_log() {
    try {
        if (!log_collapsed) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            _log_sash_backup = _sash_position();
            // Hidden, the card leaves the split pane and keeps its content.
            log_container->hide();
            log_collapsed = true;
            append_log(QStringLiteral("Log collapsed"), QStringLiteral("info"));
        } else {
            log_container->show();
            outer_pane->setStretchFactor(outer_pane->indexOf(log_container), 1);
            log_collapsed = false;
            QTimer::singleShot(80, this, [this] { _restore_log_split(); });
            append_log(QStringLiteral("Log expanded"), QStringLiteral("info"));
        }
    } catch (const std::exception& e) {
        append_log(QStringLiteral("Toggle log error: ") + QString::fromUtf8(e.what()), QStringLiteral("error"));
    }
}

void AppUI::_restore_log_split() {
    try {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        if (log_collapsed || !_log_sash_backup || *_log_sash_backup == 0) return;
        _set_sash_position(*_log_sash_backup);
    } catch (...) {
        // Cosmetic: the pane keeps the split it chose.
    }
}

}  // namespace morvane
