// The activity log: its card, the level colours, appending from any thread,
// CLEAR LOG and TOGGLE LOG.
//
// Owns log_container's contents (log_text, log_scroll), the level tags and
// the collapsed state. Beyond them it hides and shows log_container in
// outer_pane and moves the sash through _sash_position and
// _set_sash_position. Its buttons sit on the controls card.

#include "ui/window/app_ui.hpp"
#include "ui/window/card_kit.hpp"
#include "ui/window/gui_post.hpp"
#include "ui/window/theme.hpp"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSplitter>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <exception>

namespace morvane {

namespace {

// An expanded log card has its height only once the pane has laid it out.
constexpr std::chrono::milliseconds kRestoreSplitDelay{80};

}  // namespace

void AppUI::_build_log() {
    auto* lay = qobject_cast<QVBoxLayout*>(log_container->layout());

    // Title on the left, caption on the right, in one row.
    auto* header = styled_frame(log_container, "CardPlain");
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
    auto* frame = styled_frame(log_container, "LogFrame");
    auto* fl = new QHBoxLayout(frame);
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

    // The card's own scroll bar along the right side, coupled both ways with
    // the view's (hidden) one.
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

    // One colour per level.
    const std::pair<const char*, const char*> levels[] = {
        {"info", fixed_colours::log_info},   {"success", fixed_colours::log_success},
        {"warning", fixed_colours::log_warning}, {"error", fixed_colours::log_error},
        {"highlight", fixed_colours::log_highlight},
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
            QTimer::singleShot(kRestoreSplitDelay, this, [this] { _restore_log_split(); });
            append_log(QStringLiteral("Log expanded"), QStringLiteral("info"));
        }
    } catch (const std::exception& e) {
        append_log(QStringLiteral("Toggle log error: ") + error_text(e), QStringLiteral("error"));
    }
}

void AppUI::_restore_log_split() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // Collapsed again since, or nothing remembered: the pane keeps the split
    // it chose.
    if (log_collapsed || !_log_sash_backup || *_log_sash_backup == 0) return;
    _set_sash_position(*_log_sash_backup);
}

}  // namespace morvane
