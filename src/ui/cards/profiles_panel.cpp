// The profiles card: pick the active profile, save the form into it, save it
// under a new name, delete it; and the small modal prompt for the new name.
//
// Owns its list and buttons; every change goes through the controller, and
// the card tells the user what failed.

#include "profiles_panel.hpp"

#include "card_report.hpp"
#include "ui/window/card_kit.hpp"
#include "ui/window/fit_widgets.hpp"
#include "ui/window/message_box.hpp"
#include "ui/window/theme.hpp"

#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStringListModel>
#include <QVBoxLayout>

#include <limits>

namespace morvane {

ProfilesPanel::ProfilesPanel(RunController& controller, QWidget* parent) : QFrame(parent), _controller(controller) {
    make_card(this, true);
}

void ProfilesPanel::fill() {
    auto* lay = card_title_block(this, QStringLiteral("Profiles & Presets"),
                                 QStringLiteral("Save, load and manage automation setups"));
    lay->addSpacing(14);

    auto* label = field_label(QStringLiteral("Active profile"), this);
    // A long name must not widen the card: the list elides what it shows.
    _w.profile_combo = new ElidingCombo(this);
    // The names go in as one list, whatever their number: one reset of the
    // model rather than an item and its signals per name.
    _names = new QStringListModel(_w.profile_combo);
    _w.profile_combo->setModel(_names);
    set_kind(_w.profile_combo, "Modern");
    lay->addLayout(field_row(label, _w.profile_combo));
    lay->addSpacing(12);

    auto* buttons = new QGridLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setHorizontalSpacing(10);
    _w.save_profile_btn = card_button(QStringLiteral("💾 SAVE"), "Subtle", this);
    _w.save_as_btn = card_button(QStringLiteral("🧩 SAVE AS…"), "Subtle", this);
    _w.delete_btn = card_button(QStringLiteral("🗑 DELETE"), "Subtle", this);
    buttons->addWidget(_w.save_profile_btn, 0, 0);
    buttons->addWidget(_w.save_as_btn, 0, 1);
    buttons->addWidget(_w.delete_btn, 0, 2);
    for (int c = 0; c < 3; ++c) buttons->setColumnStretch(c, 1);
    lay->addLayout(buttons);
    lay->addStretch(1);

    // The list shows the controller's profiles and the active one, from the
    // first load of the active profile on (the window's, right after its
    // cards are built); a pick (also of the entry already shown) switches
    // the profile.
    connect(&_controller, &RunController::profiles_changed, this, [this] { _show_profiles(); });
    connect(_w.profile_combo, &QComboBox::activated, this, [this](int index) {
        if (index >= 0) pick(_w.profile_combo->itemText(index));
    });
    connect(&_controller, &RunController::inputs_locked_changed, this, [this](bool locked) { _lock(locked); });

    connect(_w.save_profile_btn, &QPushButton::clicked, this, [this] { _on_save(); });
    connect(_w.save_as_btn, &QPushButton::clicked, this, [this] { _on_save_as(); });
    connect(_w.delete_btn, &QPushButton::clicked, this, [this] { _on_delete(); });

    end_scrolling_column(this, kCardPadding);
}

void ProfilesPanel::_show_profiles() {
    const QSignalBlocker blocker(_w.profile_combo);
    const QStringList names = _controller.profiles();
    _names->setStringList(names);
    // The active profile's entry, or none when it is not listed.
    _w.profile_combo->setCurrentIndex(static_cast<int>(names.indexOf(_controller.active_profile())));
}

void ProfilesPanel::_lock(bool locked) {
    // Enabled, the list is read-only again: it cannot be typed into.
    _w.profile_combo->setEnabled(!locked);
    for (QPushButton* b : {_w.save_profile_btn, _w.save_as_btn, _w.delete_btn}) b->setEnabled(!locked);
}

ProfileOutcome ProfilesPanel::pick(const QString& name) {
    ProfileOutcome o = _controller.select_profile(name);
    if (o.kind == ProfileOutcome::Kind::failed) {
        report_failure(*this, _controller, QStringLiteral("Profile change failed"), o.message);
        // The store's view wins: SAVE and DELETE act on the profile it holds
        // as active.
        _controller.load_active_profile();
    }
    return o;
}

void ProfilesPanel::_on_save() {
    const ProfileOutcome o = _controller.save_profile();
    if (o.kind == ProfileOutcome::Kind::failed) report_failure(*this, _controller, QStringLiteral("Save failed"), o.message);
}

void ProfilesPanel::_on_save_as() {
    if (_controller.running()) return;
    const QString answer = _prompt_text(QStringLiteral("Save As"), QStringLiteral("Enter new profile name:"));
    if (answer.isEmpty()) return;
    const ProfileOutcome o = _controller.save_profile_as(answer);
    if (o.kind != ProfileOutcome::Kind::failed) return;
    report_failure(*this, _controller, QStringLiteral("Save As failed"), o.message);
    // A failed write may still have changed the store's profiles or its
    // active name in memory: show what SAVE and DELETE will act on. The form
    // keeps what the user typed.
    _show_profiles();
}

void ProfilesPanel::_on_delete() {
    const ProfileOutcome o = _controller.delete_profile([this](const QString& name) {
        return ask_yes_no(window(), QStringLiteral("Delete profile"), QStringLiteral("Delete '%1'?").arg(name));
    });
    if (o.kind == ProfileOutcome::Kind::refused) {
        show_information(window(), QStringLiteral("Not allowed"), o.message);
    } else if (o.kind == ProfileOutcome::Kind::failed) {
        report_failure(*this, _controller, QStringLiteral("Delete failed"), o.message);
        _controller.load_active_profile();
    }
}

QString ProfilesPanel::_prompt_text(const QString& title, const QString& label) {
    QDialog dlg(window());
    dlg.setWindowTitle(title);

    auto* lay = new QVBoxLayout(&dlg);
    // Not resizable: the window keeps the size of its contents.
    lay->setSizeConstraint(QLayout::SetFixedSize);
    lay->setContentsMargins(16, 14, 16, 14);
    lay->setSpacing(0);

    // Dialogs take the window background and labels the default label look
    // ("Segoe UI" 10, text on bg) from the application's sheet.
    auto* text_label = new QLabel(label, &dlg);
    text_label->setTextFormat(Qt::PlainText);
    lay->addWidget(text_label, 0, Qt::AlignLeft);
    lay->addSpacing(6);

    auto* entry = new QLineEdit(&dlg);
    set_kind(entry, "Modern");
    entry->setMinimumWidth(320);
    // A pasted name of any length is kept whole (the default cuts at 32767).
    entry->setMaxLength(std::numeric_limits<int>::max());
    lay->addWidget(entry);
    lay->addSpacing(14);

    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    row->addStretch(1);
    auto* ok = card_button(QStringLiteral("OK"), "Primary", &dlg);
    auto* cancel = card_button(QStringLiteral("Cancel"), "Ghost", &dlg);
    // Enter anywhere means OK, also while Cancel has the focus.
    ok->setAutoDefault(false);
    cancel->setAutoDefault(false);
    ok->setDefault(true);
    row->addWidget(ok);
    row->addSpacing(10);
    row->addWidget(cancel);
    lay->addLayout(row);

    connect(ok, &QPushButton::clicked, &dlg, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, &dlg, &QDialog::reject);

    entry->setFocus();
    // exec() is application-modal and keeps the event loop running, so
    // posted log lines and status changes still reach the window.
    if (dlg.exec() != QDialog::Accepted) return {};
    return entry->text();
}

}  // namespace morvane
