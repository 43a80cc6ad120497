// The settings card: the form that shows the active profile, the fields that
// follow the two modes, and the one rule set that turns form text into
// settings for a profile or for the engine.
//
// Owns left_card's contents: keys_entry to tip_label and the form
// variables bound to them. Beyond them it touches the store (reading a
// profile), the engine's settings fields (the apply), and the profiles card
// only through _refresh_profile_combo at the end of load_profile.

#include "ui/window/app_ui.hpp"
#include "storage/profile_store.hpp"
#include "base/text.hpp"
#include "ui/window/card_kit.hpp"
#include "ui/window/fit_widgets.hpp"
#include "ui/cards/input_rules.hpp"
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

const char* const kKeysEmpty = "Keys list cannot be empty. Example: e, space, f1";
const char* const kStopEmpty = "Stop key cannot be empty. Example: f12";

// The check button of the card. Its box is filled with the card colour, and
// the base theme draws the box's outline from the background, which here is
// that same colour: the box would vanish. The outline is drawn from a lighter
// grey instead; everything else is the base theme's drawing.
class AutoStartCheck : public QCheckBox {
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

// The keys and the stop key, each label 6 px above its entry: the stop key
// under the keys, or, where the card is short, beside them (the keys taking
// three quarters of the width): a field less to scroll.
class KeyFields final : public ShortFormBlock {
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
            auto* grid = new QGridLayout(this);
            grid->setContentsMargins(0, 0, 0, 0);
            grid->setHorizontalSpacing(kBesideGap);
            grid->setVerticalSpacing(kLabelGap);
            for (int i = 0; i < 2; ++i) {
                grid->addWidget(labels[i], 0, i, Qt::AlignLeft);
                grid->addWidget(entries[i], 1, i);
            }
            grid->setColumnStretch(0, 3);
            grid->setColumnStretch(1, 1);
        } else {
            QVBoxLayout* col = bare_column(this);
            for (int i = 0; i < 2; ++i) {
                if (i > 0) col->addSpacing(kUnderGap);
                col->addWidget(labels[i], 0, Qt::AlignLeft);
                col->addSpacing(kLabelGap);
                col->addWidget(entries[i]);
            }
        }
    }

    int saving() const override {
        return kUnderGap + std::min(labels[0]->sizeHint().height(), labels[1]->sizeHint().height()) + kLabelGap +
               std::min(entries[0]->sizeHint().height(), entries[1]->sizeHint().height());
    }

    int short_width() const override {
        int w = kBesideGap;
        for (int i = 0; i < 2; ++i)
            w += std::max(labels[i]->sizeHint().width(), entries[i]->minimumSizeHint().width());
        return w;
    }

private:
    static constexpr int kLabelGap = 6;    // between a label and its entry
    static constexpr int kUnderGap = 14;   // stacked, between the keys' entry and the stop key's label
    static constexpr int kBesideGap = 10;  // beside, between the two columns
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

std::string folded(const TextVar& var) {
    const std::string raw = var.get().toStdString();
    return unicode_lower(trim_space(raw));
}

std::string to_utf8(const TextVar& var) { return var.get().toStdString(); }

// The form's settings after validation and clamping.
struct FormValues {
    std::vector<std::string> keys;
    std::string stop_key, key_mode;
    std::int64_t hold_duration_ms, hold_jitter_pct;
    std::string interval_mode;
    std::int64_t interval_fixed, interval_min, interval_max, smart_base, smart_jitter_pct;
    bool auto_start;
};

// The eleven run settings in their order, into a profile or into the
// engine, which name them alike.
template <typename Settings>
void write_run_settings(Settings& target, const FormValues& v) {
    target.keys = v.keys;
    target.stop_key = v.stop_key;
    target.key_mode = v.key_mode;
    target.hold_duration_ms = v.hold_duration_ms;
    target.hold_jitter_pct = v.hold_jitter_pct;
    target.interval_mode = v.interval_mode;
    target.interval_fixed = v.interval_fixed;
    target.interval_min = v.interval_min;
    target.interval_max = v.interval_max;
    target.smart_base = v.smart_base;
    target.smart_jitter_pct = v.smart_jitter_pct;
}

// The one rule set, in its order; the two text checks come before anything
// else so a failure leaves no partial result behind.
FormValues read_form(const AppUI& ui) {
    FormValues v;
    v.keys = parse_keys_list(to_utf8(ui.keys_var));
    if (v.keys.empty()) throw ValidationError(kKeysEmpty);
    v.stop_key = folded(ui.stop_var);
    if (v.stop_key.empty()) throw ValidationError(kStopEmpty);
    v.key_mode = folded(ui.key_mode_var);
    if (v.key_mode != "press" && v.key_mode != "hold") v.key_mode = "press";
    v.hold_duration_ms = clamp_int(to_utf8(ui.hold_ms_var), 300, 1, 600000);
    v.hold_jitter_pct = clamp_int(to_utf8(ui.hold_jitter_var), 0, 0, 80);
    v.interval_mode = folded(ui.mode_var);
    if (v.interval_mode != "fixed" && v.interval_mode != "random" && v.interval_mode != "smart")
        v.interval_mode = "fixed";
    v.interval_fixed = clamp_int(to_utf8(ui.fixed_var), 13, 1, 999999);
    v.interval_min = clamp_int(to_utf8(ui.rmin_var), 10, 1, 999999);
    // Bounded below by the clamped minimum; its default of 18 is not.
    v.interval_max = clamp_int(to_utf8(ui.rmax_var), 18, v.interval_min, 999999);
    v.smart_base = clamp_int(to_utf8(ui.smart_base_var), 13, 1, 999999);
    v.smart_jitter_pct = clamp_int(to_utf8(ui.smart_jitter_var), 12, 0, 80);
    v.auto_start = ui.auto_start_var.get();
    return v;
}

QString or_default(const std::string& s, const char* fallback) {
    return s.empty() ? QString::fromLatin1(fallback) : QString::fromStdString(s);
}

}  // namespace

void AppUI::_build_settings_left() {
    auto* card_lay = card_title_block(left_card, QStringLiteral("Automation Settings"),
                                      QStringLiteral("Keys, key mode, interval modes and auto-start"));
    card_lay->addSpacing(18);

    auto* form = styled_frame(left_card, "CardPlain");
    auto* lay = bare_column(form);
    card_lay->addWidget(form);
    card_lay->addStretch(1);

    auto* key_fields = new KeyFields(left_card, form);
    key_fields->labels[0] = field_label(QStringLiteral("Keys (comma separated)"), key_fields);
    keys_entry = key_fields->entries[0] = form_entry(keys_var, key_fields);
    key_fields->labels[1] = field_label(QStringLiteral("Stop key"), key_fields);
    stop_entry = key_fields->entries[1] = form_entry(stop_var, key_fields);
    key_fields->start();
    lay->addWidget(key_fields);
    lay->addSpacing(14);

    auto* key_mode_label = field_label(QStringLiteral("Key mode"), form);
    key_mode_combo = make_mode_combo(form, {QStringLiteral("press"), QStringLiteral("hold")}, key_mode_var);
    lay->addLayout(field_row(key_mode_label, key_mode_combo));
    lay->addSpacing(12);

    keymode_fields = new QWidget(form);
    set_kind(keymode_fields, "CardPlain");
    auto* kgrid = mode_grid(keymode_fields);
    hold_ms_label = field_label(QStringLiteral("Hold duration (ms)"), keymode_fields);
    hold_ms_entry = form_entry(hold_ms_var, keymode_fields);
    hold_jit_label = field_label(QStringLiteral("Hold jitter (%)"), keymode_fields);
    hold_jit_entry = form_entry(hold_jitter_var, keymode_fields);
    kgrid->addWidget(hold_ms_label, 0, 0, Qt::AlignLeft);
    kgrid->addWidget(hold_ms_entry, 1, 0);
    kgrid->addWidget(hold_jit_label, 0, 1, Qt::AlignLeft);
    kgrid->addWidget(hold_jit_entry, 1, 1);
    lay->addWidget(keymode_fields);
    lay->addSpacing(14);

    auto* mode_label = field_label(QStringLiteral("Interval mode"), form);
    mode_combo = make_mode_combo(
        form, {QStringLiteral("fixed"), QStringLiteral("random"), QStringLiteral("smart")}, mode_var);
    lay->addLayout(field_row(mode_label, mode_combo));
    lay->addSpacing(12);

    // All seven fields live in the two containers from now on; the refresh
    // operations place them into their grid or take them out.
    mode_fields = new QWidget(form);
    set_kind(mode_fields, "CardPlain");
    mode_grid(mode_fields);
    fixed_label = field_label(QStringLiteral("Fixed interval (s)"), mode_fields);
    fixed_entry = form_entry(fixed_var, mode_fields);
    rmin_label = field_label(QStringLiteral("Min (s)"), mode_fields);
    rmin_entry = form_entry(rmin_var, mode_fields);
    rmax_label = field_label(QStringLiteral("Max (s)"), mode_fields);
    rmax_entry = form_entry(rmax_var, mode_fields);
    smart_base_label = field_label(QStringLiteral("Smart base (s)"), mode_fields);
    smart_base_entry = form_entry(smart_base_var, mode_fields);
    smart_jit_label = field_label(QStringLiteral("Jitter (%)"), mode_fields);
    smart_jit_entry = form_entry(smart_jitter_var, mode_fields);
    // Each label goes with its field where a short card shows whole rows.
    const std::pair<QLabel*, QLineEdit*> fields[] = {
        {hold_ms_label, hold_ms_entry}, {hold_jit_label, hold_jit_entry},       {fixed_label, fixed_entry},
        {rmin_label, rmin_entry},       {rmax_label, rmax_entry},               {smart_base_label, smart_base_entry},
        {smart_jit_label, smart_jit_entry}};
    for (const auto& [label, entry] : fields) label->setBuddy(entry);
    // _refresh_mode_fields places the fields of the current mode.
    for (QWidget* w : mode_fields->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) w->hide();
    lay->addWidget(mode_fields);
    lay->addSpacing(16);

    auto* last_line = new CheckAndTip(left_card, form);
    autostart_chk = last_line->check =
        new AutoStartCheck(QStringLiteral("Auto start this profile on launch"), last_line);
    set_kind(autostart_chk, "CardPlain");
    auto_start_var.bind(autostart_chk);
    tip_label = last_line->tip =
        new QLabel(QStringLiteral("Tip: keys example: e, space, f1 | stop key example: f12"), last_line);
    tip_label->setStyleSheet(QStringLiteral("QLabel { color: %1; background-color: %2; "
                                            "font-family: \"Segoe UI\"; font-size: 9pt; }")
                                 .arg(fixed_colours::tip_text, card));
    last_line->start();
    lay->addWidget(last_line);

    connect(key_mode_combo, &QComboBox::activated, this, [this] { _refresh_keymode_fields(); });
    connect(mode_combo, &QComboBox::activated, this, [this] { _refresh_mode_fields(); });
}

void AppUI::_refresh_keymode_fields() {
    const QList<QWidget*> hold_fields = {hold_ms_label, hold_ms_entry, hold_jit_label, hold_jit_entry};
    set_shown(hold_fields, false);
    QString mode = key_mode_var.get();
    if (mode.isEmpty()) mode = QStringLiteral("press");
    // Exact test: a stored "hold " shows no hold fields.
    if (mode == QLatin1String("hold")) set_shown(hold_fields, true);
}

void AppUI::_refresh_mode_fields() {
    const QList<QWidget*> fixed = {fixed_label, fixed_entry};
    const QList<QWidget*> random = {rmin_label, rmin_entry, rmax_label, rmax_entry};
    const QList<QWidget*> smart = {smart_base_label, smart_base_entry, smart_jit_label, smart_jit_entry};
    // The three modes share the grid's cells. Only the shown fields stay in
    // the grid: a cell that also holds a hidden widget can make the grid
    // drop the 6 px between its labels and entries.
    auto* grid = qobject_cast<QGridLayout*>(mode_fields->layout());
    for (const auto* group : {&fixed, &random, &smart}) {
        set_shown(*group, false);
        for (QWidget* w : *group) grid->removeWidget(w);
    }
    std::string mode = folded(mode_var);
    if (mode.empty()) mode = "fixed";
    const QList<QWidget*>& shown = mode == "fixed" ? fixed : mode == "random" ? random : smart;
    // Label and entry pairs, one column each.
    for (qsizetype i = 0; i + 1 < shown.size(); i += 2) {
        const int column = static_cast<int>(i / 2);
        grid->addWidget(shown[i], 0, column, Qt::AlignLeft);
        grid->addWidget(shown[i + 1], 1, column);
    }
    set_shown(shown, true);
}

void AppUI::load_profile(const QString& name) {
    Profile p;
    try {
        p = store->get_profile(name.toStdString());
    } catch (const std::exception& e) {
        // A hand-edited profile the store cannot convert: show the default
        // settings so the window stays usable; SAVE then repairs the profile.
        p = Profile{};
        p.name = name.toStdString();
        append_log(QStringLiteral("Profile '%1' could not be read (%2); showing default settings")
                       .arg(name, QString::fromStdString(e.what())),
                   QStringLiteral("warning"));
    }

    keys_var.set(join_keys(p.keys));
    stop_var.set(or_default(p.stop_key, "f12"));
    key_mode_var.set(or_default(p.key_mode, "press"));
    hold_ms_var.set(QString::number(p.hold_duration_ms));
    hold_jitter_var.set(QString::number(p.hold_jitter_pct));
    mode_var.set(or_default(p.interval_mode, "fixed"));
    fixed_var.set(QString::number(p.interval_fixed));
    rmin_var.set(QString::number(p.interval_min));
    rmax_var.set(QString::number(p.interval_max));
    smart_base_var.set(QString::number(p.smart_base));
    smart_jitter_var.set(QString::number(p.smart_jitter_pct));
    auto_start_var.set(p.auto_start);

    _refresh_keymode_fields();
    _refresh_mode_fields();
    _refresh_profile_combo();
}

Profile AppUI::_collect_profile_from_ui(const QString& name) {
    const FormValues v = read_form(*this);
    Profile p;
    p.name = name.toStdString();
    write_run_settings(p, v);
    p.auto_start = v.auto_start;
    return p;
}

void AppUI::_apply_engine_settings_from_ui() {
    // Everything is validated before the first write: all eleven or none.
    const FormValues v = read_form(*this);
    write_run_settings(*engine, v);
}

}  // namespace morvane
