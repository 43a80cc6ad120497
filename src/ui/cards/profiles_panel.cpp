// The profiles card: pick the active profile, save the form into it, save it
// under a new name, delete it; and the small modal prompt for the new name.
//
// Owns profiles_card's contents (profile_combo and the three buttons) and
// active_profile_name. Beyond them it changes the store's profiles and
// active name, reads the form only through _collect_profile_from_ui and
// fills it only through load_profile.

#include "ui/window/app_ui.hpp"
#include "storage/profile_store.hpp"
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
#include <QVBoxLayout>

#include <exception>
#include <limits>

namespace morvane {

namespace {

// Shows the entry named `name` in the list, or none when it is not listed.
void show_profile_name(QComboBox* combo, const QString& name) {
    const QSignalBlocker blocker(combo);
    combo->setCurrentIndex(combo->findText(name, Qt::MatchFixedString | Qt::MatchCaseSensitive));
}

// A store error, reported as `failure`; then the store's view wins: the
// list, the form and active_profile_name are brought back in line with it,
// so that SAVE and DELETE act on the profile the store holds as active.
void report_and_follow_store(AppUI& ui, const QString& failure, const std::exception& e) {
    report_failure(ui, failure, e);
    ui.active_profile_name.set(QString::fromStdString(ui.store->get_active_name()));
    ui.load_profile(ui.active_profile_name.get());
}

}  // namespace

void AppUI::_build_profiles_right() {
    auto* lay = card_title_block(profiles_card, QStringLiteral("Profiles & Presets"),
                                 QStringLiteral("Save, load and manage automation setups"));
    lay->addSpacing(14);

    auto* label = field_label(QStringLiteral("Active profile"), profiles_card);
    // A long name must not widen the card: the list elides what it shows.
    profile_combo = new ElidingCombo(profiles_card);
    set_kind(profile_combo, "Modern");
    lay->addLayout(field_row(label, profile_combo));
    lay->addSpacing(12);

    auto* buttons = new QGridLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setHorizontalSpacing(10);
    save_profile_btn = card_button(QStringLiteral("💾 SAVE"), "Subtle", profiles_card);
    save_as_btn = card_button(QStringLiteral("🧩 SAVE AS…"), "Subtle", profiles_card);
    delete_btn = card_button(QStringLiteral("🗑 DELETE"), "Subtle", profiles_card);
    buttons->addWidget(save_profile_btn, 0, 0);
    buttons->addWidget(save_as_btn, 0, 1);
    buttons->addWidget(delete_btn, 0, 2);
    for (int c = 0; c < 3; ++c) buttons->setColumnStretch(c, 1);
    lay->addLayout(buttons);
    lay->addStretch(1);

    // The list shows active_profile_name; a pick (also of the entry already
    // shown) sets it and switches the profile.
    _refresh_profile_combo();
    connect(&active_profile_name, &TextVar::changed, profile_combo,
            [this](const QString& name) { show_profile_name(profile_combo, name); });
    connect(profile_combo, &QComboBox::activated, this, [this](int index) {
        if (index < 0) return;
        active_profile_name.set(profile_combo->itemText(index));
        on_profile_selected();
    });

    connect(save_profile_btn, &QPushButton::clicked, this, [this] { on_save_profile(); });
    connect(save_as_btn, &QPushButton::clicked, this, [this] { on_save_as(); });
    connect(delete_btn, &QPushButton::clicked, this, [this] { on_delete_profile(); });
}

void AppUI::_refresh_profile_combo() {
    if (!profile_combo) return;
    const QSignalBlocker blocker(profile_combo);
    profile_combo->clear();
    for (const auto& n : store->list_profiles()) profile_combo->addItem(QString::fromStdString(n));
    show_profile_name(profile_combo, active_profile_name.get());
}

void AppUI::on_profile_selected() {
    const QString name = active_profile_name.get();
    try {
        store->set_active(name.toStdString());
    } catch (const std::exception& e) {
        report_and_follow_store(*this, QStringLiteral("Profile change failed"), e);
        return;
    }
    load_profile(name);
    append_log(QStringLiteral("Active profile changed to '%1'").arg(name), QStringLiteral("highlight"));
}

void AppUI::on_save_profile() { _save_profile(); }

bool AppUI::_save_profile(const std::function<void(const std::exception&)>& before_box) {
    if (engine && engine->is_running()) return true;
    const QString name = active_profile_name.get();
    try {
        const Profile p = _collect_profile_from_ui(name);
        store->upsert_profile(p);
        append_log(QStringLiteral("Profile '%1' saved").arg(name), QStringLiteral("success"));
        _refresh_profile_combo();
        return true;
    } catch (const std::exception& e) {
        if (before_box) before_box(e);
        report_failure(*this, QStringLiteral("Save failed"), e);
        return false;
    }
}

void AppUI::on_save_as() {
    if (engine && engine->is_running()) return;
    const QString answer = _prompt_text(QStringLiteral("Save As"), QStringLiteral("Enter new profile name:"));
    if (answer.isEmpty()) return;
    const QString name = answer.trimmed();
    if (name.isEmpty()) return;
    try {
        const Profile p = _collect_profile_from_ui(name);
        store->upsert_profile(p);
        store->set_active(name.toStdString());
        active_profile_name.set(name);
        _refresh_profile_combo();
        append_log(QStringLiteral("Profile saved as '%1'").arg(name), QStringLiteral("success"));
    } catch (const std::exception& e) {
        report_failure(*this, QStringLiteral("Save As failed"), e);
        // A failed write may still have changed the store's profiles or its
        // active name in memory: show what SAVE and DELETE will act on. The
        // form keeps what the user typed.
        active_profile_name.set(QString::fromStdString(store->get_active_name()));
        _refresh_profile_combo();
    }
}

void AppUI::on_delete_profile() {
    if (engine && engine->is_running()) return;
    const QString name = active_profile_name.get();
    if (name == QLatin1String("Default")) {
        show_information(this, QStringLiteral("Not allowed"), QStringLiteral("Default profile cannot be deleted."));
        return;
    }
    if (!ask_yes_no(this, QStringLiteral("Delete profile"), QStringLiteral("Delete '%1'?").arg(name))) return;
    try {
        store->delete_profile(name.toStdString());
    } catch (const std::exception& e) {
        report_and_follow_store(*this, QStringLiteral("Delete failed"), e);
        return;
    }
    active_profile_name.set(QString::fromStdString(store->get_active_name()));
    load_profile(active_profile_name.get());
    _refresh_profile_combo();
    append_log(QStringLiteral("Profile '%1' deleted").arg(name), QStringLiteral("warning"));
}

QString AppUI::_prompt_text(const QString& title, const QString& label) {
    QDialog dlg(this);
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
