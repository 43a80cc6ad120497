// The controls card: START, STOP, TEST and the tools, the statistics block
// and the licence viewer.
//
// Owns its buttons, the statistics labels and the licence window. START
// saves through the controller as SAVE does and tells a failure the way the
// profiles card does; START and STOP follow the reported status.

#include "controls_panel.hpp"

#include "card_report.hpp"
#include "ui/window/card_kit.hpp"
#include "ui/window/fit_widgets.hpp"
#include "ui/window/message_box.hpp"
#include "ui/window/resources.hpp"
#include "ui/window/theme.hpp"

#include <QDialog>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QStringDecoder>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace morvane {

namespace {

// A label on the card with a font of its own; the look (card background,
// colour) comes from the named style, the font from a widget-level sheet so
// that the application sheet cannot override it.
QLabel* card_label(const QString& text, QWidget* parent, const char* kind, const QString& font_css) {
    QLabel* label = styled_label(text, parent, kind);
    if (!font_css.isEmpty()) label->setStyleSheet(QStringLiteral("QLabel { %1 }").arg(font_css));
    return label;
}

// Holds a statistic's value label at a fixed size while its text fits, so
// that a new number repaints the label alone: a label whose size may change
// has the card and the window laid out anew on every new text. A text that
// no longer fits, or is narrower by more than two digits, sizes it anew;
// true then.
bool hold_size(QLabel* label) {
    const QSize need = label->sizeHint();
    const QSize held = label->minimumSize();
    const bool fixed = held == label->maximumSize();
    const int slack = label->fontMetrics().horizontalAdvance(QStringLiteral("00"));
    if (fixed && need.height() == held.height() && need.width() <= held.width() && need.width() + slack >= held.width())
        return false;
    label->setFixedSize(need);
    return true;
}

// A button that fills its cell of the grid in both directions.
QPushButton* grid_button(const QString& text, const char* kind, QWidget* parent) {
    auto* b = card_button(text, kind, parent);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    return b;
}

// Whole text of a file as UTF-8; throws with a message the user can read.
QString read_utf8_file(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error(f.errorString().toStdString());
    const QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError) throw std::runtime_error(f.errorString().toStdString());
    QStringDecoder decode(QStringConverter::Utf8);
    QString text = decode(bytes);
    if (decode.hasError()) throw std::runtime_error("The file is not valid UTF-8 text.");
    return text;
}

// The statistics under their heading below the buttons, or, where the card
// is too short for that, in one line in the subtitle's place under the
// card's title: then the press count and the runtime stay in view wherever
// START does. A line too wide for the card goes back under the buttons.
class StatsBlock final : public ShortFormBlock {
public:
    // The gaps above and below the buttons.
    static constexpr int kGap = 18;

    StatsBlock(QFrame* card, QVBoxLayout* column, QLabel* subtitle, std::array<QSpacerItem*, 2> gaps)
        : ShortFormBlock(card, card), _column(column), _subtitle(subtitle), _gaps(gaps) {}

    QLabel* heading = nullptr;
    QLabel* captions[2] = {};
    QLabel* values[2] = {};

    // Into the card's column, in the natural form, once the labels are made.
    void start() {
        _column->addWidget(this, 0, Qt::AlignLeft);
        take_form(false);
    }

protected:
    void arrange(bool short_form) override {
        delete layout();
        heading->setVisible(!short_form);
        _subtitle->setVisible(!short_form);
        if (short_form) {
            QHBoxLayout* row = bare_row(this);
            for (int i = 0; i < 2; ++i) {
                if (i > 0) row->addSpacing(kItemGap);
                row->addWidget(captions[i], 0, Qt::AlignVCenter);
                row->addSpacing(kCaptionGap);
                row->addWidget(values[i], 0, Qt::AlignVCenter);
            }
        } else {
            QVBoxLayout* col = bare_column(this);
            col->addWidget(heading, 0, Qt::AlignLeft);
            for (int i = 0; i < 2; ++i) {
                col->addSpacing(kStackedSpacing);
                col->addWidget(captions[i], 0, Qt::AlignLeft);
                col->addWidget(values[i], 0, Qt::AlignLeft);
            }
        }
        _gaps[0]->changeSize(0, short_form ? kLineGap : kGap, QSizePolicy::Minimum, QSizePolicy::Fixed);
        _gaps[1]->changeSize(0, short_form ? 0 : kGap, QSizePolicy::Minimum, QSizePolicy::Fixed);
        // Under the (hidden) subtitle, or under the gap below the buttons.
        _column->removeWidget(this);
        const int after = short_form ? _column->indexOf(_subtitle) : _column->indexOf(_gaps[1]);
        _column->insertWidget(after + 1, this, 0, Qt::AlignLeft);
    }

    int saving() const override {
        int stacked = heading->sizeHint().height() + 2 * kStackedSpacing, line = 0;
        for (int i = 0; i < 2; ++i) {
            stacked += captions[i]->sizeHint().height() + values[i]->sizeHint().height();
            line = std::max({line, captions[i]->sizeHint().height(), values[i]->sizeHint().height()});
        }
        // The subtitle and the two gaps go, the line and its gap come.
        return _subtitle->sizeHint().height() + stacked + 2 * kGap - line - kLineGap;
    }

    int short_width() const override {
        int w = 0;
        for (int i = 0; i < 2; ++i)
            w += captions[i]->sizeHint().width() + kCaptionGap + values[i]->sizeHint().width();
        return w + kItemGap;
    }

private:
    static constexpr int kStackedSpacing = 10;  // above each caption, stacked
    static constexpr int kLineGap = 10;         // in one line, between it and the buttons
    static constexpr int kItemGap = 16;         // in one line, between the two statistics
    static constexpr int kCaptionGap = 6;       // in one line, between caption and value

    QVBoxLayout* _column;
    QLabel* _subtitle;
    std::array<QSpacerItem*, 2> _gaps;
};

}  // namespace

QString presses_text(std::int64_t presses, std::int64_t limit) {
    if (limit <= 0) return QString::number(presses);
    return QStringLiteral("%1 / %2").arg(presses).arg(limit);
}

QString runtime_text(std::int64_t seconds) {
    // Floor division, so that a negative runtime reads like "-1 day, 23:59:55";
    // computed from the remainder so that no step can overflow.
    std::int64_t rest = seconds % 86400;
    std::int64_t days = seconds / 86400;
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    const auto h = rest / 3600;
    const auto m = rest % 3600 / 60;
    const auto s = rest % 60;
    QString clock = QStringLiteral("%1:%2:%3")
                        .arg(h)
                        .arg(m, 2, 10, QLatin1Char('0'))
                        .arg(s, 2, 10, QLatin1Char('0'));
    if (days == 0) return clock;
    const bool one = days == 1 || days == -1;
    return QStringLiteral("%1 %2, %3").arg(days).arg(one ? "day" : "days", clock);
}

ControlsPanel::ControlsPanel(RunController& controller, const Palette& palette, QWidget* parent)
    : QFrame(parent), _controller(controller), _palette(palette) {
    make_card(this, true);
}

void ControlsPanel::fill() {
    QLabel* subtitle = nullptr;
    auto* lay = card_title_block(this, QStringLiteral("Controls"), QStringLiteral("Start/stop automation + tools"),
                                 &subtitle);
    auto* grid_gap = new QSpacerItem(0, StatsBlock::kGap, QSizePolicy::Minimum, QSizePolicy::Fixed);
    lay->addSpacerItem(grid_gap);

    auto* grid_frame = styled_frame(this, "CardPlain");
    auto* grid = new QGridLayout(grid_frame);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(10);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);

    _w.start_btn = grid_button(QStringLiteral("▶ START"), "Primary", grid_frame);
    _w.stop_btn = grid_button(QStringLiteral("⏹ STOP"), "Ghost", grid_frame);
    _w.test_btn = grid_button(QStringLiteral("🔧 TEST"), "Subtle", grid_frame);
    _w.clear_btn = grid_button(QStringLiteral("🗑 CLEAR LOG"), "Subtle", grid_frame);
    _w.toggle_log_btn = grid_button(QStringLiteral("🧾 TOGGLE LOG"), "Subtle", grid_frame);
    _w.license_btn = grid_button(QStringLiteral("📄 LICENSE"), "Subtle", grid_frame);
    _w.stop_btn->setEnabled(false);

    grid->addWidget(_w.start_btn, 0, 0);
    grid->addWidget(_w.stop_btn, 0, 1);
    grid->addWidget(_w.test_btn, 1, 0);
    grid->addWidget(_w.clear_btn, 1, 1);
    grid->addWidget(_w.toggle_log_btn, 2, 0);
    grid->addWidget(_w.license_btn, 2, 1);
    lay->addWidget(grid_frame);

    connect(_w.start_btn, &QPushButton::clicked, this, [this] { start_run(false); });
    connect(_w.stop_btn, &QPushButton::clicked, this, [this] { _controller.stop(); });
    connect(_w.test_btn, &QPushButton::clicked, this, [this] { _controller.test(); });
    connect(_w.clear_btn, &QPushButton::clicked, this, [this] { _controller.clear_log(); });
    connect(_w.toggle_log_btn, &QPushButton::clicked, this, &ControlsPanel::toggle_log_requested);
    connect(_w.license_btn, &QPushButton::clicked, this, [this] { _show_license(); });

    auto* stats_gap = new QSpacerItem(0, StatsBlock::kGap, QSizePolicy::Minimum, QSizePolicy::Fixed);
    lay->addSpacerItem(stats_gap);
    auto bold_font = [this](int pt) {
        return QStringLiteral("font-family: \"Segoe UI\"; font-size: %1pt; font-weight: bold; color: %2;")
            .arg(pt)
            .arg(_palette.text);
    };
    auto* stats = new StatsBlock(this, lay, subtitle, {grid_gap, stats_gap});
    stats->heading = card_label(QStringLiteral("📊 Statistics"), stats, "CardPlain", bold_font(11));
    const QString value_font = bold_font(14);
    stats->captions[0] = card_label(QStringLiteral("Presses"), stats, "Caption", {});
    _w.presses_label = stats->values[0] = card_label(_presses_var.get(), stats, "CardPlain", value_font);
    _presses_var.bind(_w.presses_label);
    stats->captions[1] = card_label(QStringLiteral("Runtime"), stats, "Caption", {});
    _w.runtime_label = stats->values[1] = card_label(_runtime_var.get(), stats, "CardPlain", value_font);
    _runtime_var.bind(_w.runtime_label);
    stats->start();
    // A value that takes another size may no longer fit in one line.
    for (const auto& [var, value_label] :
         {std::pair{&_presses_var, _w.presses_label}, std::pair{&_runtime_var, _w.runtime_label}}) {
        QLabel* label = value_label;  // clang before 16 cannot capture a structured binding
        connect(var, &TextVar::changed, stats, [stats, label] {
            if (hold_size(label)) stats->fit();
        });
    }
    lay->addStretch(1);

    connect(&_controller, &RunController::status_changed, this, [this](RunStatus s) { _show_status(s); });
    connect(&_controller, &RunController::stats_changed, this, [this](std::int64_t presses, std::int64_t runtime) {
        _presses_var.set(presses_text(presses, _controller.presses_limit()));
        _runtime_var.set(runtime_text(runtime));
    });
    // The start key starts as START does, unless START is under way already
    // (its boxes wait for the user) or a run lasts by now.
    connect(&_controller, &RunController::start_key_pressed, this, [this] {
        if (_starting || _controller.running() || _controller.status() == RunStatus::running) return;
        start_run(false);
    });

    end_scrolling_column(this, kCardPadding);
    // However short the window, START and STOP stay in view.
    keep_in_view(this, _w.start_btn);
}

StartOutcome ControlsPanel::start_run(bool failed_save_refuses, const StartAnswer& answer) {
    QPointer<ControlsPanel> self(this);
    _starting = true;
    const auto done = qScopeGuard([self] {
        if (self) self->_starting = false;
    });
    bool answered = false;
    const auto decide = [&](StartOutcome o) {
        if (!answered && answer) answer(o);
        answered = true;
        return o;
    };
    // The save reports its own failures and START goes on with the form as
    // typed, unless the caller refuses a failed save. A fault of the form
    // itself goes on to fail START with the same message, as the button's
    // START does; the caller hears it before the first box.
    const ProfileOutcome saved = _controller.save_profile();
    if (saved.kind == ProfileOutcome::Kind::failed) {
        std::optional<StartOutcome> refusing;
        if (failed_save_refuses) {
            if (saved.form_fault) {
                decide({StartOutcome::Kind::failed, saved.message});
            } else {
                refusing = StartOutcome{StartOutcome::Kind::failed, QStringLiteral("Save failed: ") + saved.message};
                decide(*refusing);
            }
        }
        QPointer<ControlsPanel> alive(this);
        report_failure(*this, _controller, QStringLiteral("Save failed"), saved.message);
        if (!alive) return decide({StartOutcome::Kind::refused, QStringLiteral("The window was closed.")});
        if (refusing) return *refusing;
    }
    StartOutcome o = decide(_controller.start());
    if (o.kind == StartOutcome::Kind::failed) report_failure(*this, _controller, QStringLiteral("Start failed"), o.reason);
    return o;
}

void ControlsPanel::_show_status(RunStatus status) {
    const bool running = status == RunStatus::running;
    _w.start_btn->setEnabled(!running);
    _w.stop_btn->setEnabled(running);
}

void ControlsPanel::_show_license() {
    QString content;
    try {
        content = read_utf8_file(resource_path(QStringLiteral("LICENSE.txt")));
    } catch (const std::exception& e) {
        show_error(window(), QStringLiteral("License"),
                   QStringLiteral("Could not open LICENSE.txt\n\n%1").arg(error_text(e)));
        return;
    }

    auto* dlg = new QDialog(window());
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setObjectName(QStringLiteral("LicenseWindow"));
    dlg->setWindowTitle(QStringLiteral("License"));
    dlg->setStyleSheet(QStringLiteral("QDialog#LicenseWindow { background-color: %1; }").arg(_palette.bg));
    dlg->resize(720, 520);
    dlg->setMinimumSize(520, 360);
    dlg->setWindowModality(Qt::ApplicationModal);

    auto* lay = new QVBoxLayout(dlg);
    lay->setContentsMargins(14, 14, 14, 14);
    auto* view = new QPlainTextEdit(dlg);
    set_kind(view, "TextView");
    view->setFrameShape(QFrame::NoFrame);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // As in the log: at word boundaries, and inside a word too long for a line,
    // since no scroll bar would reach what runs past the edge.
    view->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    view->setPlainText(content);
    view->moveCursor(QTextCursor::Start);
    view->setReadOnly(true);
    // Read-only still lets the user select and copy, and move with the keys.
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    lay->addWidget(view);
    // The licences of what comes with Morvane are a file of their own, too
    // long for this view.
    QLabel* notices = styled_label(
        QStringLiteral("Morvane comes with software of others: nlohmann/json, and in the Windows build Qt "
                       "(LGPLv3), the GCC runtime and winpthreads. Their licences, and where Qt's source is, are "
                       "in THIRD-PARTY-NOTICES.txt, beside morvane.exe on Windows and in /usr/share/doc/morvane "
                       "in the Debian package."),
        dlg, "Caption");
    notices->setObjectName(QStringLiteral("LicenseNotices"));
    notices->setWordWrap(true);
    notices->setStyleSheet(QStringLiteral("QLabel { background-color: %1; }").arg(_palette.bg));
    lay->addWidget(notices);

    _license_window = dlg;
    dlg->show();
}

}  // namespace morvane
