#pragma once
// The settings card: the form that shows the active profile, with the hold
// fields of key mode hold and the fields of the interval mode shown. Its
// inputs hold the controller's form values; the controller reads them.

#include <QFrame>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QWidget;

namespace morvane {

class RunController;
struct Palette;

class SettingsForm : public QFrame {
    Q_OBJECT
public:
    SettingsForm(RunController& controller, const Palette& palette, QWidget* parent);
    // The card's contents, built once every card frame of the window exists
    // (the focus chain keeps the frames first).
    void fill();

    // The inputs and labels of the form.
    struct Widgets {
        QLineEdit *keys_entry = nullptr, *stop_entry = nullptr, *start_entry = nullptr;
        QComboBox *key_mode_combo = nullptr, *mode_combo = nullptr;
        QLabel *hold_ms_label = nullptr, *hold_jit_label = nullptr, *fixed_label = nullptr, *rmin_label = nullptr,
               *rmax_label = nullptr, *smart_base_label = nullptr, *smart_jit_label = nullptr;
        QLineEdit *hold_ms_entry = nullptr, *hold_jit_entry = nullptr, *fixed_entry = nullptr, *rmin_entry = nullptr,
                  *rmax_entry = nullptr, *smart_base_entry = nullptr, *smart_jit_entry = nullptr;
        QLabel *max_presses_label = nullptr, *max_runtime_label = nullptr;  // the run limits
        QLineEdit *max_presses_entry = nullptr, *max_runtime_entry = nullptr;
        QCheckBox* pass_stop_chk = nullptr;
        QCheckBox* autostart_chk = nullptr;
        QLabel* tip_label = nullptr;  // the card's last line, under or beside autostart_chk
    };
    const Widgets& widgets() const { return _w; }

private:
    void _refresh_keymode_fields();
    void _refresh_mode_fields();
    void _lock(bool locked);

    RunController& _controller;
    const Palette& _palette;
    Widgets _w;
    // The containers of the hold fields and of the interval mode's fields.
    QWidget *_keymode_fields = nullptr, *_mode_fields = nullptr;
};

}  // namespace morvane
