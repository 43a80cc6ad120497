#pragma once
// The main window: header with the status pill, the settings, controls and
// profiles cards, and the activity log.

#include "engine/morvane_engine.hpp"
#include "ui/window/gui_post.hpp"
#include "storage/profile.hpp"
#include "ui/window/theme.hpp"
#include "ui/window/vars.hpp"

#include <QImage>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QTextCharFormat>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollBar;
class QSplitter;
class QWidget;
class QDialog;

namespace morvane {

// Held through a pointer, so that the window's sources do not all take in
// the JSON library with it.
class ProfileStore;

// The small filled circle of the status pill.
class StatusDot : public QWidget {
    Q_OBJECT
public:
    explicit StatusDot(QWidget* parent = nullptr);
    void set_fill(const QColor& c);
    QColor fill() const { return _fill; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor _fill;
};

// Where the default split puts the sash: the whole part of 0.72 times the
// window height, counting a height below 680 (a window not laid out yet) as 680.
int default_sash_position(int window_height);

// "0:00:05", "1 day, 0:00:00", "-1 day, 23:59:55".
QString runtime_text(std::int64_t seconds);

// What START came to: a run started, or refused with the reason.
struct StartOutcome {
    bool started = false;
    QString reason;  // why not, when refused
};

// Called with START's outcome as soon as it is known, before a message box
// that reports it opens (the box waits for the user).
using StartAnswer = std::function<void(const StartOutcome&)>;

// The window and its cards. Each group of members below belongs to the file
// named above it: that file builds the widgets, sets the values and defines
// the operations; the other files use them only through the operations, and
// the exceptions are named where they are.
class AppUI : public QMainWindow, public Palette {
    Q_OBJECT
public:
    // Throws when a construction step fails (e.g. the settings file cannot
    // be written); the window is then never shown.
    explicit AppUI(KeyboardFacility keyboard = system_keyboard(), QWidget* parent = nullptr);
    ~AppUI() override;

    // --- app_ui.cpp: the window shell, header bar with the status pill, the
    // split pane and the card frames; store and engine. The palette fields
    // (accent, bg, card, ...) come from the Palette base (theme.hpp).
    std::unique_ptr<ProfileStore> store;
    std::unique_ptr<MorvaneEngine> engine;
    std::optional<QImage> logo_img;
    QFrame* header_bar = nullptr;
    QLabel* logo_label = nullptr;
    QLabel* title_label = nullptr;
    QLabel* subtitle_label = nullptr;
    QLabel* copyright_label = nullptr;
    QFrame* status_pill = nullptr;  // recoloured by set_status (controls_panel.cpp)
    StatusDot* status_dot = nullptr;
    QLabel* status_label = nullptr;  // shows status_var
    QSplitter* outer_pane = nullptr;
    QFrame* body = nullptr;
    QFrame* top_container = nullptr;
    QFrame* log_container = nullptr;
    QFrame* left_card = nullptr;
    QFrame* right_stack = nullptr;
    QFrame* controls_card = nullptr;
    QFrame* profiles_card = nullptr;

    void _start_maximized();
    void _build_ui();
    void _set_default_split();
    void on_close();
    // The sash of outer_pane, measured from the top of the pane; absent while
    // the log is collapsed (no sash).
    std::optional<int> _sash_position() const;
    void _set_sash_position(int pos);

    // --- theme.cpp: the base theme and the application style sheet.
    void _setup_styles();

    // --- log_panel.cpp: the log card; CLEAR LOG and TOGGLE LOG. append_log
    // may be called from any thread.
    QPlainTextEdit* log_text = nullptr;
    QScrollBar* log_scroll = nullptr;  // the card's own bar, coupled both ways with the view
    bool log_collapsed = false;
    std::optional<int> _log_sash_backup;
    std::map<QString, QTextCharFormat> log_tags;

    void _build_log();
    void toggle_log();
    void _restore_log_split();
    void on_clear();
    void append_log(const QString& msg, const QString& level = "info");

    // --- settings_form.cpp: the settings card; the form values and the one
    // rule set that reads them. The inputs hold the values; the variables
    // read and write them.
    TextVar keys_var, stop_var, key_mode_var, hold_ms_var, hold_jitter_var, mode_var;
    TextVar fixed_var, rmin_var, rmax_var, smart_base_var, smart_jitter_var;
    BoolVar auto_start_var;
    QLineEdit* keys_entry = nullptr;
    QLineEdit* stop_entry = nullptr;
    QComboBox* key_mode_combo = nullptr;
    QWidget* keymode_fields = nullptr;
    QLabel* hold_ms_label = nullptr;
    QLineEdit* hold_ms_entry = nullptr;
    QLabel* hold_jit_label = nullptr;
    QLineEdit* hold_jit_entry = nullptr;
    QComboBox* mode_combo = nullptr;
    QWidget* mode_fields = nullptr;
    QLabel* fixed_label = nullptr;
    QLineEdit* fixed_entry = nullptr;
    QLabel* rmin_label = nullptr;
    QLineEdit* rmin_entry = nullptr;
    QLabel* rmax_label = nullptr;
    QLineEdit* rmax_entry = nullptr;
    QLabel* smart_base_label = nullptr;
    QLineEdit* smart_base_entry = nullptr;
    QLabel* smart_jit_label = nullptr;
    QLineEdit* smart_jit_entry = nullptr;
    QCheckBox* autostart_chk = nullptr;
    QLabel* tip_label = nullptr;  // the card's last line, under or beside autostart_chk

    void _build_settings_left();
    void _refresh_keymode_fields();
    void _refresh_mode_fields();
    void load_profile(const QString& name);
    Profile _collect_profile_from_ui(const QString& name);
    void _apply_engine_settings_from_ui();

    // --- profiles_panel.cpp: the profiles card and the name prompt.
    TextVar active_profile_name;  // shown by profile_combo; equal to the store's active name
    QComboBox* profile_combo = nullptr;
    QPushButton* save_profile_btn = nullptr;
    QPushButton* save_as_btn = nullptr;
    QPushButton* delete_btn = nullptr;

    void _build_profiles_right();
    void on_profile_selected();
    void _refresh_profile_combo();
    void on_save_profile();
    // SAVE's work: whether the form was saved (or a run made it skip).
    // `before_box` hears a failure before its message box opens.
    bool _save_profile(const std::function<void(const std::exception&)>& before_box = {});
    void on_save_as();
    void on_delete_profile();
    QString _prompt_text(const QString& title, const QString& label);

    // --- controls_panel.cpp: the controls card, the status and statistics
    // it shows (the status pill's text and colours included), the input
    // locks of a run (over the settings and profiles cards' inputs), the
    // auto-start check and the licence viewer. set_status and update_stats
    // may be called from any thread.
    TextVar status_var, presses_var, runtime_var;
    QPushButton* start_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QPushButton* test_btn = nullptr;
    QPushButton* clear_btn = nullptr;
    QPushButton* toggle_log_btn = nullptr;
    QPushButton* license_btn = nullptr;
    QLabel* presses_label = nullptr;
    QLabel* runtime_label = nullptr;
    QLabel* reach_label = nullptr;  // where keys go: all windows, X11 ones only, none
    QPointer<QDialog> license_window;
    // The last statistics report, for the command line's status.
    std::int64_t last_presses = 0, last_runtime_sec = 0;

    void _build_controls_right();
    // The START button: a failed save is reported and the run still starts.
    void on_start();
    // START for a caller that waits for the outcome (the command line): a
    // failed save refuses the start when `failed_save_refuses`.
    StartOutcome start_run(bool failed_save_refuses, const StartAnswer& answer = {});
    // Shows where keys go now (the facility may lose its way in).
    void _show_reach();
    void on_stop();
    void on_test();
    void set_status(const QString& status);
    void update_stats(std::int64_t presses, std::int64_t runtime_sec);
    void _lock_inputs(bool lock);
    void _maybe_autostart();
    void show_license();

protected:
    // app_ui.cpp
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // app_ui.cpp
    void _stop_for_close();
    void _fill_screen_if_not_maximized();
    void _fit_minimum_to_screen();
    // log_panel.cpp
    void _write_log_lines(const std::vector<GuiSteps::Line>& lines);

    KeyboardFacility _keyboard;
    bool _closing = false;
    bool _follows_screen = false;

public:
    // Log lines and the status and statistics steps, in posting order.
    GuiSteps _gui_steps{this, [this](const std::vector<GuiSteps::Line>& lines) { _write_log_lines(lines); }};
};

// A failed action of the user's: an error box titled `title` with the
// error's message, then, once it is closed, "title: message" in the log at
// level error.
void report_failure(AppUI& ui, const QString& title, const std::exception& e);

// Validation failure of the form; the message is shown to the user.
class ValidationError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

}  // namespace morvane
