#pragma once
// The controls card: START, STOP, TEST and the tools (CLEAR LOG, TOGGLE LOG,
// LICENSE), and the statistics the controller reports.

#include "ui/run_controller.hpp"
#include "ui/window/vars.hpp"

#include <QDialog>
#include <QFrame>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>

class QLabel;
class QPushButton;

namespace morvane {

struct Palette;

// "0:00:05", "1 day, 0:00:00", "-1 day, 23:59:55".
QString runtime_text(std::int64_t seconds);
// The presses as the statistics show them: "7", or "7 / 10" with a limit.
QString presses_text(std::int64_t presses, std::int64_t limit);

// Called with START's outcome as soon as it is known, before a message box
// that reports it opens (the box waits for the user).
using StartAnswer = std::function<void(const StartOutcome&)>;

class ControlsPanel : public QFrame {
    Q_OBJECT
public:
    ControlsPanel(RunController& controller, const Palette& palette, QWidget* parent);
    // The card's contents, built once every card frame of the window exists.
    void fill();

    // What START does: the form saved into the active profile as SAVE does
    // it (a failure is told and the run still starts, unless
    // `failed_save_refuses`: then it refuses the start), then started, a
    // failure told in the "Start failed" box. `answer` hears the outcome
    // before any box about it opens.
    StartOutcome start_run(bool failed_save_refuses, const StartAnswer& answer = {});

    // The card's buttons and statistics.
    struct Widgets {
        QPushButton *start_btn = nullptr, *stop_btn = nullptr, *test_btn = nullptr;
        QPushButton *clear_btn = nullptr, *toggle_log_btn = nullptr, *license_btn = nullptr;
        QLabel *presses_label = nullptr, *runtime_label = nullptr;  // the statistics
    };
    const Widgets& widgets() const { return _w; }
    // The licence viewer while it is open.
    QDialog* license_window() const { return _license_window; }

signals:
    // TOGGLE LOG: the window hides or shows the log card.
    void toggle_log_requested();

private:
    void _show_status(RunStatus status);
    void _show_license();

    RunController& _controller;
    const Palette& _palette;
    Widgets _w;
    // What the statistics labels show.
    TextVar _presses_var{QStringLiteral("0")};
    TextVar _runtime_var{QStringLiteral("00:00:00")};
    QPointer<QDialog> _license_window;
    bool _starting = false;  // inside start_run, whose boxes wait for the user
};

}  // namespace morvane
