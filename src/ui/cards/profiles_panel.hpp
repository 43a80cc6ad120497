#pragma once
// The profiles card: the list that picks the active profile, SAVE, SAVE AS…
// with its name prompt, and DELETE with its question.

#include "ui/run_controller.hpp"

#include <QFrame>
#include <QString>

class QComboBox;
class QPushButton;
class QStringListModel;

namespace morvane {

class ProfilesPanel : public QFrame {
    Q_OBJECT
public:
    ProfilesPanel(RunController& controller, QWidget* parent);
    // The card's contents, built once every card frame of the window exists.
    void fill();

    // What a pick of `name` in the list does (also from the command line):
    // the profile becomes the active one and fills the form, unsaved edits
    // dropped; a failure is told and the window follows the store.
    ProfileOutcome pick(const QString& name);

    // The list and the card's buttons.
    struct Widgets {
        QComboBox* profile_combo = nullptr;
        QPushButton *save_profile_btn = nullptr, *save_as_btn = nullptr, *delete_btn = nullptr;
    };
    const Widgets& widgets() const { return _w; }

private:
    void _show_profiles();
    void _lock(bool locked);
    void _on_save();
    void _on_save_as();
    void _on_delete();
    QString _prompt_text(const QString& title, const QString& label);

    RunController& _controller;
    Widgets _w;
    QStringListModel* _names = nullptr;  // the list's entries
};

}  // namespace morvane
