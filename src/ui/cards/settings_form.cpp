// The settings card: the form that shows the active profile, and the
// fields that follow the two modes.
//
// Owns its inputs (keys_entry to tip_label), which hold the controller's
// form values; locks them while the controller says so.

#include "settings_form.hpp"

#include "engine/enums.hpp"
#include "engine/run_settings.hpp"
#include "ui/input_rules.hpp"
#include "ui/run_controller.hpp"
#include "ui/window/card_kit.hpp"
#include "ui/window/fit_widgets.hpp"
#include "ui/window/theme.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace morvane {

namespace {

// A check button of the card. Its box is filled with the card colour, and
// the base theme draws the box's outline from the background, which here is
// that same colour: the box would vanish. The outline is drawn from a lighter
// grey instead; everything else is the base theme's drawing.
class CardCheck : public QCheckBox {
public:
    using QCheckBox::QCheckBox;

protected:
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        QStyleOptionButton opt;
        initStyleOption(&opt);
        opt.palette.setColor(QPalette::Window, QColor(fixed_colours::check_box_outline));
        painter.drawControl(QStyle::CE_CheckBox, opt);
    }
};

// The keys, the stop key and the start key, each label 6 px above its
// entry: the stop and start keys side by side under the keys, or, where the
// card is short, all three in one row (the keys taking half the width): a
// field less to scroll.
class KeyFields final : public ShortFormBlock {
public:
    using ShortFormBlock::ShortFormBlock;

    static constexpr int kCount = 3;
    QLabel* labels[kCount] = {};
    QLineEdit* entries[kCount] = {};

    void start() {
        for (int i = 0; i < kCount; ++i) labels[i]->setBuddy(entries[i]);
        take_form(false);
    }

protected:
    void arrange(bool short_form) override {
        delete layout();
        auto* grid = new QGridLayout(this);
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setHorizontalSpacing(kBesideGap);
        grid->setVerticalSpacing(kLabelGap);
        if (short_form) {
            for (int i = 0; i < kCount; ++i) {
                grid->addWidget(labels[i], 0, i, Qt::AlignLeft);
                grid->addWidget(entries[i], 1, i);
            }
            grid->setColumnStretch(0, 2);
            grid->setColumnStretch(1, 1);
            grid->setColumnStretch(2, 1);
        } else {
            grid->addWidget(labels[0], 0, 0, 1, 2, Qt::AlignLeft);
            grid->addWidget(entries[0], 1, 0, 1, 2);
            grid->setRowMinimumHeight(2, kUnderGap - kLabelGap);
            for (int i = 1; i < kCount; ++i) {
                grid->addWidget(labels[i], 3, i - 1, Qt::AlignLeft);
                grid->addWidget(entries[i], 4, i - 1);
            }
            grid->setColumnStretch(0, 1);
            grid->setColumnStretch(1, 1);
        }
    }

    int saving() const override {
        int label = labels[0]->sizeHint().height(), entry = entries[0]->sizeHint().height();
        for (int i = 1; i < kCount; ++i) {
            label = std::min(label, labels[i]->sizeHint().height());
            entry = std::min(entry, entries[i]->sizeHint().height());
        }
        return kUnderGap + label + kLabelGap + entry;
    }

    int short_width() const override {
        int w = kBesideGap * (kCount - 1);
        for (int i = 0; i < kCount; ++i)
            w += std::max(labels[i]->sizeHint().width(), entries[i]->minimumSizeHint().width());
        return w;
    }

private:
    static constexpr int kLabelGap = 6;    // between a label and its entry
    static constexpr int kUnderGap = 14;   // stacked, between the keys' entry and the labels under it
    static constexpr int kBesideGap = 10;  // between two columns
};

// The run limits: two columns of labels over entries as the mode fields
// have them, or, where the card is short, one line with each label beside
// its entry as the mode lists have theirs: a line less to scroll.
class LimitFields final : public ShortFormBlock {
public:
    using ShortFormBlock::ShortFormBlock;

    QLabel* labels[2] = {};
    QLineEdit* entries[2] = {};

    void start() {
        for (int i = 0; i < 2; ++i) labels[i]->setBuddy(entries[i]);
        take_form(false);
    }

protected:
    void arrange(bool short_form) override {
        delete layout();
        if (short_form) {
            QHBoxLayout* row = bare_row(this);
            for (int i = 0; i < 2; ++i) {
                if (i > 0) row->addSpacing(kBesideGap);
                row->addWidget(labels[i], 0, Qt::AlignVCenter);
                row->addSpacing(kLabelBeside);
                row->addWidget(entries[i], 1);
            }
        } else {
            auto* grid = new QGridLayout(this);
            grid->setContentsMargins(0, 0, 0, 0);
            grid->setHorizontalSpacing(kBesideGap);
            grid->setVerticalSpacing(kLabelGap);
            for (int i = 0; i < 2; ++i) {
                grid->addWidget(labels[i], 0, i, Qt::AlignLeft);
                grid->addWidget(entries[i], 1, i);
                grid->setColumnStretch(i, 1);
            }
        }
    }

    int saving() const override {
        const int label = std::max(labels[0]->sizeHint().height(), labels[1]->sizeHint().height());
        const int entry = std::max(entries[0]->sizeHint().height(), entries[1]->sizeHint().height());
        return label + kLabelGap + entry - std::max(label, entry);
    }

    int short_width() const override {
        int w = kBesideGap;
        for (int i = 0; i < 2; ++i) w += labels[i]->sizeHint().width() + kLabelBeside + entries[i]->minimumSizeHint().width();
        return w;
    }

private:
    static constexpr int kLabelGap = 6;      // a label over its entry
    static constexpr int kLabelBeside = 10;  // a label beside its entry, as in a mode list's row
    static constexpr int kBesideGap = 10;    // between the two columns
};

// The auto-start check box with the tip under it, or, where the card is
// short, beside it: a line less to scroll.
class CheckAndTip final : public ShortFormBlock {
public:
    using ShortFormBlock::ShortFormBlock;

    QCheckBox* check = nullptr;
    QLabel* tip = nullptr;

    void start() { take_form(false); }

protected:
    void arrange(bool short_form) override {
        delete layout();
        if (short_form) {
            QHBoxLayout* row = bare_row(this);
            row->addWidget(check, 0, Qt::AlignVCenter);
            row->addSpacing(kBesideGap);
            row->addWidget(tip, 0, Qt::AlignVCenter);
            row->addStretch(1);
        } else {
            QVBoxLayout* col = bare_column(this);
            col->addWidget(check, 0, Qt::AlignLeft);
            col->addSpacing(kUnderGap);
            col->addWidget(tip, 0, Qt::AlignLeft);
        }
    }

    int saving() const override {
        const int c = check->sizeHint().height(), t = tip->sizeHint().height();
        return c + kUnderGap + t - std::max(c, t);
    }

    int short_width() const override {
        return check->sizeHint().width() + kBesideGap + tip->sizeHint().width();
    }

private:
    static constexpr int kUnderGap = 10;
    static constexpr int kBesideGap = 16;
};

// Shows v in the list: as its entry when it is one of the values, otherwise
// (a stored mode outside the list) as the list's text with no entry chosen,
// so that picking still offers only the listed values.
void show_mode_text(QComboBox* combo, const QString& v) {
    const int index = combo->findText(v, Qt::MatchFixedString | Qt::MatchCaseSensitive);
    combo->setPlaceholderText(index < 0 ? v : QString());
    combo->setCurrentIndex(index);
}

// A read-only drop-down list that holds its mode text: the chosen entry, or
// with none chosen the text outside the list.
QComboBox* make_mode_combo(QWidget* parent, const QStringList& values, TextVar& var) {
    auto* combo = new QComboBox(parent);
    combo->addItems(values);
    set_kind(combo, "Modern");
    var.bind(
        combo, &QComboBox::currentIndexChanged,
        [combo] { return combo->currentIndex() >= 0 ? combo->currentText() : combo->placeholderText(); },
        [combo](const QString& v) { show_mode_text(combo, v); });
    return combo;
}

QLineEdit* form_entry(TextVar& var, QWidget* parent) {
    auto* entry = new QLineEdit(parent);
    set_kind(entry, "Modern");  // the entry look, its font included
    var.bind(entry);
    return entry;
}

// Two rows (labels over entries) in two columns that share extra width.
QGridLayout* mode_grid(QWidget* container) {
    auto* grid = new QGridLayout(container);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(6);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    return grid;
}

// Hidden widgets take no room in their grid; shown ones take their cell.
void set_shown(const QList<QWidget*>& widgets, bool shown) {
    for (QWidget* w : widgets) w->setVisible(shown);
}

}  // namespace

SettingsForm::SettingsForm(RunController& controller, const Palette& palette, QWidget* parent)
    : QFrame(parent), _controller(controller), _palette(palette) {
    make_card(this, true);
}

void SettingsForm::fill() {
    FormVars& vars = _controller.form();
    auto* card_lay = card_title_block(this, QStringLiteral("Automation Settings"),
                                      QStringLiteral("Keys, key mode, interval modes and auto-start"));
    card_lay->addSpacing(18);

    auto* form = styled_frame(this, "CardPlain");
    auto* lay = bare_column(form);
    card_lay->addWidget(form);
    card_lay->addStretch(1);

    auto* key_fields = new KeyFields(this, form);
    key_fields->labels[0] = field_label(QStringLiteral("Keys (comma separated)"), key_fields);
    _w.keys_entry = key_fields->entries[0] = form_entry(vars.keys, key_fields);
    key_fields->labels[1] = field_label(QStringLiteral("Stop key"), key_fields);
    _w.stop_entry = key_fields->entries[1] = form_entry(vars.stop_key, key_fields);
    key_fields->labels[2] = field_label(QStringLiteral("Start key"), key_fields);
    _w.start_entry = key_fields->entries[2] = form_entry(vars.start_key, key_fields);
    key_fields->start();
    lay->addWidget(key_fields);
    lay->addSpacing(14);

    auto* key_mode_label = field_label(QStringLiteral("Key mode"), form);
    _w.key_mode_combo = make_mode_combo(form, {mode_text(KeyMode::press), mode_text(KeyMode::hold)}, vars.key_mode);
    lay->addLayout(field_row(key_mode_label, _w.key_mode_combo));
    lay->addSpacing(12);

    _keymode_fields = new QWidget(form);
    set_kind(_keymode_fields, "CardPlain");
    auto* kgrid = mode_grid(_keymode_fields);
    _w.hold_ms_label = field_label(QStringLiteral("Hold duration (ms)"), _keymode_fields);
    _w.hold_ms_entry = form_entry(vars.hold_duration_ms, _keymode_fields);
    _w.hold_jit_label = field_label(QStringLiteral("Hold jitter (%)"), _keymode_fields);
    _w.hold_jit_entry = form_entry(vars.hold_jitter_pct, _keymode_fields);
    kgrid->addWidget(_w.hold_ms_label, 0, 0, Qt::AlignLeft);
    kgrid->addWidget(_w.hold_ms_entry, 1, 0);
    kgrid->addWidget(_w.hold_jit_label, 0, 1, Qt::AlignLeft);
    kgrid->addWidget(_w.hold_jit_entry, 1, 1);
    lay->addWidget(_keymode_fields);
    lay->addSpacing(14);

    auto* mode_label = field_label(QStringLiteral("Interval mode"), form);
    _w.mode_combo = make_mode_combo(
        form, {mode_text(IntervalMode::fixed), mode_text(IntervalMode::random), mode_text(IntervalMode::smart)},
        vars.interval_mode);
    lay->addLayout(field_row(mode_label, _w.mode_combo));
    lay->addSpacing(12);

    // All seven fields live in the two containers from now on; the refresh
    // operations place them into their grid or take them out.
    _mode_fields = new QWidget(form);
    set_kind(_mode_fields, "CardPlain");
    mode_grid(_mode_fields);
    _w.fixed_label = field_label(QStringLiteral("Fixed interval (s)"), _mode_fields);
    _w.fixed_entry = form_entry(vars.interval_fixed, _mode_fields);
    _w.rmin_label = field_label(QStringLiteral("Min (s)"), _mode_fields);
    _w.rmin_entry = form_entry(vars.interval_min, _mode_fields);
    _w.rmax_label = field_label(QStringLiteral("Max (s)"), _mode_fields);
    _w.rmax_entry = form_entry(vars.interval_max, _mode_fields);
    _w.smart_base_label = field_label(QStringLiteral("Smart base (s)"), _mode_fields);
    _w.smart_base_entry = form_entry(vars.smart_base, _mode_fields);
    _w.smart_jit_label = field_label(QStringLiteral("Jitter (%)"), _mode_fields);
    _w.smart_jit_entry = form_entry(vars.smart_jitter_pct, _mode_fields);
    // Each label goes with its field where a short card shows whole rows.
    const std::pair<QLabel*, QLineEdit*> fields[] = {
        {_w.hold_ms_label, _w.hold_ms_entry}, {_w.hold_jit_label, _w.hold_jit_entry},     {_w.fixed_label, _w.fixed_entry},
        {_w.rmin_label, _w.rmin_entry},       {_w.rmax_label, _w.rmax_entry},             {_w.smart_base_label, _w.smart_base_entry},
        {_w.smart_jit_label, _w.smart_jit_entry}};
    for (const auto& [label, entry] : fields) label->setBuddy(entry);
    // _refresh_mode_fields places the fields of the current mode.
    for (QWidget* w : _mode_fields->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) w->hide();
    lay->addWidget(_mode_fields);
    lay->addSpacing(14);

    // The run limits, 0 for none, in the two columns of the mode fields.
    auto* limits = new LimitFields(this, form);
    _w.max_presses_label = limits->labels[0] = field_label(QStringLiteral("Max presses"), limits);
    _w.max_presses_entry = limits->entries[0] = form_entry(vars.max_presses, limits);
    _w.max_runtime_label = limits->labels[1] = field_label(QStringLiteral("Max runtime (s)"), limits);
    _w.max_runtime_entry = limits->entries[1] = form_entry(vars.max_runtime_seconds, limits);
    limits->start();
    lay->addWidget(limits);
    lay->addSpacing(14);

    _w.pass_stop_chk = new CardCheck(QStringLiteral("Let the stop key through to the window in front"), form);
    set_kind(_w.pass_stop_chk, "CardPlain");
    vars.pass_stop_key.bind(_w.pass_stop_chk);
    lay->addWidget(_w.pass_stop_chk, 0, Qt::AlignLeft);
    // Two check lines one under the other, as a list of options.
    lay->addSpacing(8);

    auto* last_line = new CheckAndTip(this, form);
    _w.autostart_chk = last_line->check =
        new CardCheck(QStringLiteral("Auto start this profile on launch"), last_line);
    set_kind(_w.autostart_chk, "CardPlain");
    vars.auto_start.bind(_w.autostart_chk);
    _w.tip_label = last_line->tip =
        new QLabel(QStringLiteral("Tip: keys example: e, space, f1 | stop key example: f12"), last_line);
    _w.tip_label->setStyleSheet(QStringLiteral("QLabel { color: %1; background-color: %2; "
                                             "font-family: \"Segoe UI\"; font-size: 9pt; }")
                                  .arg(fixed_colours::tip_text, _palette.card));
    last_line->start();
    lay->addWidget(last_line);

    connect(_w.key_mode_combo, &QComboBox::activated, this, [this] { _refresh_keymode_fields(); });
    connect(_w.mode_combo, &QComboBox::activated, this, [this] { _refresh_mode_fields(); });
    connect(&_controller, &RunController::form_loaded, this, [this] {
        _refresh_keymode_fields();
        _refresh_mode_fields();
    });
    connect(&_controller, &RunController::inputs_locked_changed, this, [this](bool locked) { _lock(locked); });

    end_scrolling_column(this, kCardPadding);
    _refresh_keymode_fields();
    _refresh_mode_fields();
    // However short the window, the stop key stays in view.
    keep_in_view(this, _w.stop_entry);
}

void SettingsForm::_refresh_keymode_fields() {
    const QList<QWidget*> hold_fields = {_w.hold_ms_label, _w.hold_ms_entry, _w.hold_jit_label, _w.hold_jit_entry};
    set_shown(hold_fields, false);
    std::string mode = _controller.form().key_mode.get().toStdString();
    if (mode.empty()) mode = to_text(run_defaults().key_mode);
    // Exact test: a stored "hold " shows no hold fields.
    if (key_mode_named(mode) == KeyMode::hold) set_shown(hold_fields, true);
}

void SettingsForm::_refresh_mode_fields() {
    const QList<QWidget*> fixed = {_w.fixed_label, _w.fixed_entry};
    const QList<QWidget*> random = {_w.rmin_label, _w.rmin_entry, _w.rmax_label, _w.rmax_entry};
    const QList<QWidget*> smart = {_w.smart_base_label, _w.smart_base_entry, _w.smart_jit_label, _w.smart_jit_entry};
    // The three modes share the grid's cells. Only the shown fields stay in
    // the grid: a cell that also holds a hidden widget can make the grid
    // drop the 6 px between its labels and entries.
    auto* grid = qobject_cast<QGridLayout*>(_mode_fields->layout());
    for (const auto* group : {&fixed, &random, &smart}) {
        set_shown(*group, false);
        for (QWidget* w : *group) grid->removeWidget(w);
    }
    std::string text = folded_text(_controller.form().interval_mode.get());
    if (text.empty()) text = to_text(run_defaults().interval_mode);
    // Any other text shows the smart fields, as a run would draw it.
    const IntervalMode mode = interval_mode_named(text).value_or(IntervalMode::smart);
    const QList<QWidget*>& shown = mode == IntervalMode::fixed    ? fixed
                                   : mode == IntervalMode::random ? random
                                                                  : smart;
    // Label and entry pairs, one column each.
    for (qsizetype i = 0; i + 1 < shown.size(); i += 2) {
        const int column = static_cast<int>(i / 2);
        grid->addWidget(shown[i], 0, column, Qt::AlignLeft);
        grid->addWidget(shown[i + 1], 1, column);
    }
    set_shown(shown, true);
}

void SettingsForm::_lock(bool locked) {
    const bool on = !locked;
    for (QLineEdit* e : {_w.keys_entry, _w.stop_entry, _w.start_entry}) e->setEnabled(on);
    // Enabled, the lists are read-only again: none of them can be typed into.
    for (QComboBox* c : {_w.key_mode_combo, _w.mode_combo}) c->setEnabled(on);
    // Shown or hidden, each is set.
    for (QLineEdit* e : {_w.hold_ms_entry, _w.hold_jit_entry, _w.fixed_entry, _w.rmin_entry, _w.rmax_entry, _w.smart_base_entry,
                         _w.smart_jit_entry, _w.max_presses_entry, _w.max_runtime_entry})
        e->setEnabled(on);
    _w.pass_stop_chk->setEnabled(on);
    _w.autostart_chk->setEnabled(on);
}

}  // namespace morvane
