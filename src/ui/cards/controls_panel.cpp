// The controls card: START, STOP, TEST and the tools, the statistics block,
// the window's side of the engine's status and statistics reports, the input
// locks of a run, the auto-start check and the licence viewer.
//
// Owns controls_card's contents (the six buttons, presses_label,
// runtime_label), status_var, presses_var, runtime_var and the licence
// window. Beyond them it recolours the status pill of the header, sets the
// enabled state of the settings and profiles cards' inputs (_lock_inputs),
// saves through on_save_profile, applies the form through
// _apply_engine_settings_from_ui, and runs the engine.

#include "ui/window/app_ui.hpp"
#include "storage/profile_store.hpp"
#include "ui/window/card_kit.hpp"
#include "ui/window/fit_widgets.hpp"
#include "ui/window/gui_post.hpp"
#include "ui/window/message_box.hpp"
#include "ui/window/resources.hpp"
#include "ui/window/theme.hpp"

#include "base/text.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringDecoder>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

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

void AppUI::_build_controls_right() {
    QLabel* subtitle = nullptr;
    auto* lay = card_title_block(controls_card, QStringLiteral("Controls"),
                                 QStringLiteral("Start/stop automation + tools"), &subtitle);
    auto* grid_gap = new QSpacerItem(0, StatsBlock::kGap, QSizePolicy::Minimum, QSizePolicy::Fixed);
    lay->addSpacerItem(grid_gap);

    auto* grid_frame = styled_frame(controls_card, "CardPlain");
    auto* grid = new QGridLayout(grid_frame);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(10);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);

    start_btn = grid_button(QStringLiteral("▶ START"), "Primary", grid_frame);
    stop_btn = grid_button(QStringLiteral("⏹ STOP"), "Ghost", grid_frame);
    test_btn = grid_button(QStringLiteral("🔧 TEST"), "Subtle", grid_frame);
    clear_btn = grid_button(QStringLiteral("🗑 CLEAR LOG"), "Subtle", grid_frame);
    toggle_log_btn = grid_button(QStringLiteral("🧾 TOGGLE LOG"), "Subtle", grid_frame);
    license_btn = grid_button(QStringLiteral("📄 LICENSE"), "Subtle", grid_frame);
    stop_btn->setEnabled(false);

    grid->addWidget(start_btn, 0, 0);
    grid->addWidget(stop_btn, 0, 1);
    grid->addWidget(test_btn, 1, 0);
    grid->addWidget(clear_btn, 1, 1);
    grid->addWidget(toggle_log_btn, 2, 0);
    grid->addWidget(license_btn, 2, 1);
    lay->addWidget(grid_frame);

    connect(start_btn, &QPushButton::clicked, this, [this] { on_start(); });
    connect(stop_btn, &QPushButton::clicked, this, [this] { on_stop(); });
    connect(test_btn, &QPushButton::clicked, this, [this] { on_test(); });
    connect(clear_btn, &QPushButton::clicked, this, [this] { on_clear(); });
    connect(toggle_log_btn, &QPushButton::clicked, this, [this] { toggle_log(); });
    connect(license_btn, &QPushButton::clicked, this, [this] { show_license(); });

    auto* stats_gap = new QSpacerItem(0, StatsBlock::kGap, QSizePolicy::Minimum, QSizePolicy::Fixed);
    lay->addSpacerItem(stats_gap);
    auto bold_font = [this](int pt) {
        return QStringLiteral("font-family: \"Segoe UI\"; font-size: %1pt; font-weight: bold; color: %2;")
            .arg(pt)
            .arg(text);
    };
    auto* stats = new StatsBlock(controls_card, lay, subtitle, {grid_gap, stats_gap});
    stats->heading = card_label(QStringLiteral("📊 Statistics"), stats, "CardPlain", bold_font(11));
    const QString value_font = bold_font(14);
    stats->captions[0] = card_label(QStringLiteral("Presses"), stats, "Caption", {});
    presses_label = stats->values[0] = card_label(presses_var.get(), stats, "CardPlain", value_font);
    presses_var.bind(presses_label);
    stats->captions[1] = card_label(QStringLiteral("Runtime"), stats, "Caption", {});
    runtime_label = stats->values[1] = card_label(runtime_var.get(), stats, "CardPlain", value_font);
    runtime_var.bind(runtime_label);
    stats->start();
    // A longer value may no longer fit in one line.
    connect(&presses_var, &TextVar::changed, stats, [stats] { stats->fit(); });
    connect(&runtime_var, &TextVar::changed, stats, [stats] { stats->fit(); });
    lay->addStretch(1);
}

void AppUI::on_start() { start_run(false); }

StartOutcome AppUI::start_run(bool failed_save_refuses, const StartAnswer& answer) {
    bool answered = false;
    const auto decide = [&](StartOutcome o) {
        if (!answered && answer) answer(o);
        answered = true;
        return o;
    };
    QPointer<AppUI> alive(this);
    // The save reports its own failures and START goes on with the form as
    // typed, unless the caller refuses a failed save. A fault of the form
    // itself goes on to fail START with the same message, as the button's
    // START does; the caller hears it before the first box.
    std::optional<QString> refusing_save;
    _save_profile([&](const std::exception& e) {
        if (!failed_save_refuses) return;
        if (dynamic_cast<const ValidationError*>(&e)) {
            decide({false, error_text(e)});
            return;
        }
        refusing_save = QStringLiteral("Save failed: ") + error_text(e);
        decide({false, *refusing_save});
    });
    if (!alive) return decide({false, QStringLiteral("The window was closed.")});
    if (refusing_save) return decide({false, *refusing_save});
    const bool was_running = engine->is_running();
    try {
        _apply_engine_settings_from_ui();

        const std::string mode = engine->key_mode.get();
        append_log(QStringLiteral("Settings applied:"), QStringLiteral("highlight"));
        append_log(QStringLiteral("  • Keys: %1").arg(join_keys(engine->keys.get())), QStringLiteral("info"));
        append_log(QStringLiteral("  • Stop: %1").arg(QString::fromStdString(unicode_upper(engine->stop_key.get()))),
                   QStringLiteral("warning"));
        append_log(QStringLiteral("  • Key mode: %1").arg(QString::fromStdString(mode)), QStringLiteral("info"));
        if (mode == "hold") {
            append_log(QStringLiteral("  • Hold: %1ms ± %2%")
                           .arg(engine->hold_duration_ms.get())
                           .arg(engine->hold_jitter_pct.get()),
                       QStringLiteral("info"));
        }
        append_log(QStringLiteral("  • Interval mode: %1").arg(QString::fromStdString(engine->interval_mode.get())),
                   QStringLiteral("info"));
        if (!_keyboard.stop_key_global) {
            // On Wayland the stop key is seen only through XWayland: say
            // what else stops a run while another window has the focus.
            append_log(QStringLiteral("  • To stop: the STOP button, the stop key while Morvane or another X11 "
                                      "window has the focus, or 'morvane --stop' (or --toggle) bound to a "
                                      "desktop shortcut"),
                       QStringLiteral("warning"));
        }

        engine->start();
    } catch (const std::exception& e) {
        const StartOutcome refused = decide({false, error_text(e)});
        report_failure(*this, QStringLiteral("Start failed"), e);
        return refused;
    }
    if (was_running) return decide({false, QStringLiteral("Engine already running")});
    return decide({true, {}});
}

void AppUI::on_stop() { engine->stop(); }

void AppUI::on_test() {
    std::string k;
    try {
        _apply_engine_settings_from_ui();
        const auto keys = engine->keys.get();
        if (keys.empty()) throw std::invalid_argument("Keys list is empty.");
        k = keys.front();
        const bool hold = engine->key_mode.get() == "hold";
        engine->trigger_key_once(k);
        append_log((hold ? QStringLiteral("Test held '%1'") : QStringLiteral("Test pressed '%1'"))
                       .arg(QString::fromStdString(k)),
                   QStringLiteral("success"));
    } catch (const KeyNotDelivered& e) {
        append_log(QStringLiteral("Test: key '%1' not delivered: %2").arg(QString::fromStdString(k), error_text(e)),
                   QStringLiteral("warning"));
    } catch (const std::exception& e) {
        append_log(QStringLiteral("Test failed: %1").arg(error_text(e)), QStringLiteral("error"));
        _show_reach();  // TEST may be the first to find the way in lost
    }
}

void AppUI::set_status(const QString& status) {
    // Called on the worker: copy and post, never touch a widget here.
    _gui_steps.post([this, status] {
        status_var.set(status);
        const bool running = status == QLatin1String("RUNNING");
        const QString bg_colour = running ? running_green : stopped_gray;
        // The colour is run state, not theme, so it is set on these three
        // widgets alone; their border and fonts stay the style sheet's.
        const QString css = QStringLiteral("background-color: %1;").arg(bg_colour);
        if (status_pill) {
            // By name, so that the rule does not spread to the pill's children.
            if (status_pill->objectName().isEmpty()) status_pill->setObjectName(QStringLiteral("StatusPill"));
            status_pill->setStyleSheet(QStringLiteral("QFrame#%1 { %2 }").arg(status_pill->objectName(), css));
        }
        if (status_label) status_label->setStyleSheet(QStringLiteral("QLabel { %1 }").arg(css));
        _show_reach();  // a run that lost its way in ends with STOPPED
        if (status_dot) {
            status_dot->setAttribute(Qt::WA_StyledBackground, true);
            status_dot->setStyleSheet(css);
            status_dot->set_fill(
                QColor(running ? fixed_colours::status_dot_running : fixed_colours::status_dot_stopped));
        }
        if (start_btn) start_btn->setEnabled(!running);
        if (stop_btn) stop_btn->setEnabled(running);
        _lock_inputs(running);
        if (running) {
            append_log(QStringLiteral("=== Automation Started ==="), QStringLiteral("success"));
        } else {
            append_log(QStringLiteral("=== Automation Stopped ==="), QStringLiteral("info"));
        }
    });
}

void AppUI::_show_reach() {
    if (!reach_label) return;
    QString text, colour;
    switch (_keyboard.reaches()) {
    case Reach::all:
        text = QStringLiteral("Keys reach all windows");
        colour = muted;
        break;
    case Reach::x11_only:
        text = QStringLiteral("Keys reach X11 windows only");
        colour = QString::fromLatin1(fixed_colours::log_warning);
        break;
    case Reach::none:
        text = QStringLiteral("Keys cannot be sent: restart Morvane");
        colour = QString::fromLatin1(fixed_colours::log_error);
        break;
    }
    if (reach_label->text() == text) return;
    reach_label->setText(text);
    reach_label->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(colour));
    // The details are the log's start notice, or why no keyboard is there.
    const std::string why = _keyboard.present() ? _keyboard.notice : _keyboard.missing_reason;
    reach_label->setToolTip(QString::fromStdString(why));
}

void AppUI::update_stats(std::int64_t presses, std::int64_t runtime_sec) {
    _gui_steps.post([this, presses, runtime_sec] {
        last_presses = presses;
        last_runtime_sec = runtime_sec;
        presses_var.set(QString::number(presses));
        runtime_var.set(runtime_text(runtime_sec));
    });
}

void AppUI::_lock_inputs(bool lock) {
    const bool on = !lock;
    for (QLineEdit* e : {keys_entry, stop_entry}) {
        if (e) e->setEnabled(on);
    }
    // Enabled, the lists are read-only again: none of them can be typed into.
    for (QComboBox* c : {profile_combo, key_mode_combo, mode_combo}) {
        if (c) c->setEnabled(on);
    }
    // Shown or hidden, each is set; a missing one is skipped.
    for (QLineEdit* e : {hold_ms_entry, hold_jit_entry, fixed_entry, rmin_entry, rmax_entry, smart_base_entry,
                         smart_jit_entry}) {
        if (e) e->setEnabled(on);
    }
    for (QPushButton* b : {save_profile_btn, save_as_btn, delete_btn}) {
        if (b) b->setEnabled(on);
    }
    if (autostart_chk) autostart_chk->setEnabled(on);
}

void AppUI::_maybe_autostart() {
    QString name;
    bool wanted = false;
    try {
        const std::string active = store->get_active_name();
        const Profile p = store->get_profile(active);
        name = QString::fromStdString(active);
        wanted = p.auto_start;
    } catch (const std::exception& e) {
        append_log(QStringLiteral("Auto-start error: %1").arg(error_text(e)), QStringLiteral("error"));
        return;
    }
    if (!wanted) return;
    append_log(QStringLiteral("Auto-start enabled for '%1'. Starting…").arg(name), QStringLiteral("highlight"));
    on_start();  // reports its own failures
}

void AppUI::show_license() {
    QString content;
    try {
        content = read_utf8_file(resource_path(QStringLiteral("LICENSE.txt")));
    } catch (const std::exception& e) {
        show_error(this, QStringLiteral("License"), QStringLiteral("Could not open LICENSE.txt\n\n%1").arg(error_text(e)));
        return;
    }

    auto* dlg = new QDialog(this);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setObjectName(QStringLiteral("LicenseWindow"));
    dlg->setWindowTitle(QStringLiteral("License"));
    dlg->setStyleSheet(QStringLiteral("QDialog#LicenseWindow { background-color: %1; }").arg(bg));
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
    notices->setStyleSheet(QStringLiteral("QLabel { background-color: %1; }").arg(bg));
    lay->addWidget(notices);

    license_window = dlg;
    dlg->show();
}

}  // namespace morvane
