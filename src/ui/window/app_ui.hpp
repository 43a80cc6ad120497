#pragma once
// The main window: the header bar above a split pane that holds the
// settings, controls and profiles cards over the activity log. The cards
// act through the window's RunController, which owns the store and the
// engine.

#include "ui/window/theme.hpp"

#include "engine/keyboard_backend.hpp"
#include "ui/run_controller.hpp"

#include <QMainWindow>

#include <memory>
#include <optional>

class QFrame;
class QSplitter;

namespace morvane {

class ControlsPanel;
class HeaderBar;
class LogPanel;
class ProfilesPanel;
class RunController;
class SettingsForm;

// Where the default split puts the sash: the whole part of 0.72 times the
// window height, counting a height below 680 (a window not laid out yet) as 680.
int default_sash_position(int window_height);

// The window and its cards. The palette fields (accent, bg, card, ...) come
// from the Palette base (theme.hpp).
class AppUI : public QMainWindow, public Palette {
    Q_OBJECT
public:
    // Throws when a construction step fails (e.g. the settings file cannot
    // be written); the window is then never shown.
    explicit AppUI(KeyboardFacility keyboard = system_keyboard(), QWidget* parent = nullptr);
    // With the store that another thread is making (launch_store_load).
    AppUI(KeyboardFacility keyboard, StoreLoad store, QWidget* parent = nullptr);
    ~AppUI() override;

    RunController& controller() const { return *_controller; }
    // The cards, each a widget of its own.
    HeaderBar& header() const { return *_header; }
    SettingsForm& form() const { return *_form; }
    ControlsPanel& controls() const { return *_controls; }
    ProfilesPanel& profiles() const { return *_profiles; }
    LogPanel& log_panel() const { return *_log; }

    // The frame between the cards: the body under the header bar, the split
    // pane (cards above, log below), the cards' container in it, and the
    // column of the two right-hand cards.
    QFrame* body() const { return _body; }
    QSplitter* outer_pane() const { return _outer_pane; }
    QFrame* top_container() const { return _top_container; }
    QFrame* right_stack() const { return _right_stack; }

    // TOGGLE LOG: the log card leaves the split pane, keeping its lines, and
    // comes back with the sash where it was.
    void toggle_log();
    bool log_collapsed() const { return _log_collapsed; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _start_maximized();
    void _build_ui();
    void _set_default_split();
    void _restore_log_split();
    // The sash of outer_pane, measured from the top of the pane; absent while
    // the log is collapsed (no sash).
    std::optional<int> _sash_position() const;
    void _set_sash_position(int pos);
    void _fill_screen_if_not_maximized();
    void _fit_minimum_to_screen();

    std::unique_ptr<RunController> _controller;
    // The cards, children of the frames below.
    HeaderBar* _header = nullptr;
    SettingsForm* _form = nullptr;
    ControlsPanel* _controls = nullptr;
    ProfilesPanel* _profiles = nullptr;
    LogPanel* _log = nullptr;
    QFrame *_body = nullptr, *_top_container = nullptr, *_right_stack = nullptr;
    QSplitter* _outer_pane = nullptr;
    bool _log_collapsed = false;
    std::optional<int> _log_sash_backup;
    bool _follows_screen = false;
};

}  // namespace morvane
