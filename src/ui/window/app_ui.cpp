// The window shell: construction order, the body with its split pane and
// the card frames, maximizing, the default split, the log's collapse and
// closing.
//
// Owns the controller (and through it the store and the engine), the header
// bar, the split pane, the cards' container and the cards. Each card builds
// its own contents and acts through the controller.

#include "ui/window/app_ui.hpp"

#include "ui/cards/controls_panel.hpp"
#include "ui/cards/header_bar.hpp"
#include "ui/cards/log_panel.hpp"
#include "ui/cards/profiles_panel.hpp"
#include "ui/cards/settings_form.hpp"
#include "ui/run_controller.hpp"
#include "ui/window/card_kit.hpp"
#include "ui/window/fit_widgets.hpp"
#include "ui/window/resources.hpp"
#include "ui/window/theme.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QIcon>
#include <QScreen>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace morvane {

int default_sash_position(int window_height) {
    const int h = std::max(680, window_height);
    return static_cast<int>(std::floor(0.72 * h));
}

namespace {

constexpr QSize kMinimumWindow(1040, 680);

// The timed steps of the shell. Maximizing waits for the event loop; the
// fallback gives a window manager time to act on the request first.
constexpr std::chrono::milliseconds kMaximizeDelay{60};
constexpr std::chrono::milliseconds kMaximizeFallbackDelay{250};
// The default split waits until the window has its first size.
constexpr std::chrono::milliseconds kDefaultSplitDelay{400};
// The auto-start check comes after the start notices are in the log.
constexpr std::chrono::milliseconds kAutostartDelay{900};
// Closing during a run gives the worker (which STOP wakes at once) the
// chance to see the stop flag; nothing further waits for it.
constexpr std::chrono::milliseconds kCloseStopPause{200};
// An expanded log card has its height only once the pane has laid it out.
constexpr std::chrono::milliseconds kRestoreSplitDelay{80};

}  // namespace

AppUI::AppUI(KeyboardFacility keyboard, QWidget* parent) : AppUI(std::move(keyboard), StoreLoad{}, parent) {}

AppUI::AppUI(KeyboardFacility keyboard, StoreLoad store, QWidget* parent)
    // The palette is the Palette base, set before anything else of ours.
    : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Morvane — Brenholt"));
    resize(1200, 780);
    setMinimumSize(kMinimumWindow);
    {
        QPalette wp = palette();
        wp.setColor(QPalette::Window, QColor(bg));
        setPalette(wp);
        setAutoFillBackground(true);
    }

    // A missing or unreadable icon file leaves the toolkit's icon. The
    // window's own paint does not need it (the window manager draws it), so
    // it is read once the window is shown.
    QTimer::singleShot(0, this, [this] {
        const QIcon icon(resource_path(QStringLiteral("assets/icon.ico")));
        if (!icon.isNull() && !icon.availableSizes().isEmpty()) setWindowIcon(icon);
    });

    QTimer::singleShot(kMaximizeDelay, this, [this] { _start_maximized(); });

    // The store finds, repairs and rewrites the settings file before any
    // widget shows; its errors end the construction. Made here unless
    // another thread is making it meanwhile. The engine reports through
    // the controller from here on.
    _controller = store.valid() ? std::make_unique<RunController>(std::move(keyboard), std::move(store))
                                : std::make_unique<RunController>(std::move(keyboard));

    // The flat base theme first (main has set it already; tests may not
    // have), then the default label style and every named style.
    install_style_sheet(*this);
    _build_ui();

    _controller->take_store();
    _controller->load_active_profile();

    RunController& c = *_controller;
    c.log(QStringLiteral("Morvane — ") + QString::fromUtf8(kCopyrightNotice), LogLevel::info);
    c.log(QString::fromUtf8(kTermsNotice), LogLevel::info);
    // How keys go out, where the desktop makes it worth knowing (Wayland).
    const KeyboardFacility& kb = c.keyboard();
    if (!kb.notice.empty())
        c.log(QString::fromStdString(kb.notice), kb.notice_warns ? LogLevel::warning : LogLevel::info);
    // What construction wrote stays at the top of a long log.
    _log->keep_at_top(c.lines_logged_so_far());

    QTimer::singleShot(kAutostartDelay, this, [this] {
        // START as the button does it, which reports its own failures.
        if (_controller->wants_autostart()) _controls->start_run(false);
    });
}

AppUI::~AppUI() {
    // First of all: cut the engine off from this window and let go of every
    // key still held, before any widget or field goes away. A worker still
    // inside a hold keeps its own share of the engine's state.
    _controller->shutdown();
}

void AppUI::_fit_minimum_to_screen() {
    QScreen* s = screen();
    if (!s) return;
    // On a screen with less room than the minimum (a small or strongly
    // scaled display) the minimum shrinks to what the screen has, title bar
    // and borders included, so the window never reaches past its edges.
    const QSize frame = frameGeometry().size() - geometry().size();
    const QSize room = s->availableGeometry().size() - frame.expandedTo(QSize(0, 0));
    const QSize minimum = kMinimumWindow.boundedTo(room);
    if (minimumSize() != minimum) setMinimumSize(minimum);
}

void AppUI::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    _fit_minimum_to_screen();
    if (QWindow* handle = windowHandle(); handle && !_follows_screen) {
        _follows_screen = true;
        connect(handle, &QWindow::screenChanged, this, [this] { _fit_minimum_to_screen(); });
    }
}

// The window manager's frame is known only once it has framed the window,
// after the first show; a minimum taken before, the frame left out, would
// hold the window taller than the screen's free area.
void AppUI::moveEvent(QMoveEvent* e) {
    QMainWindow::moveEvent(e);
    _fit_minimum_to_screen();
}

void AppUI::resizeEvent(QResizeEvent* e) {
    QMainWindow::resizeEvent(e);
    _fit_minimum_to_screen();
}

void AppUI::_start_maximized() {
    _fit_minimum_to_screen();
    showMaximized();
    // Without a window manager the request has no effect; cover the screen
    // ourselves once it has had time to act.
    QTimer::singleShot(kMaximizeFallbackDelay, this, [this] { _fill_screen_if_not_maximized(); });
}

void AppUI::_fill_screen_if_not_maximized() {
    QScreen* s = screen();
    if (!s) return;
    const QRect avail = s->availableGeometry();
    const QRect frame = frameGeometry();
    // A window manager that maximized us leaves at most its panels uncovered.
    if (frame.width() >= avail.width() - 16 && frame.height() >= avail.height() - 16) return;
    const QRect full = s->geometry();
    setGeometry(QRect(full.topLeft(), full.size()));
}

void AppUI::_build_ui() {
    auto* central = new QWidget(this);
    set_kind(central, "Body");
    setCentralWidget(central);
    auto* root = bare_column(central);

    _header = new HeaderBar(*_controller, *this, central);
    root->addWidget(_header);

    // The body keeps 20 px from the window's edges and the header bar.
    _body = styled_frame(central, "Body");
    auto* bl = new QVBoxLayout(_body);
    bl->setContentsMargins(20, 20, 20, 20);
    bl->setSpacing(0);
    root->addWidget(_body, 1);

    // The split pane: cards above (weight 3), log below (weight 1).
    _outer_pane = new QSplitter(Qt::Vertical, _body);
    bl->addWidget(_outer_pane);
    _top_container = styled_frame(_outer_pane, "Body");
    _outer_pane->addWidget(_top_container);

    // The card grid: columns 3 : 2 with a 20 px gap.
    auto* tg = new QGridLayout(_top_container);
    tg->setContentsMargins(0, 0, 0, 0);
    tg->setSpacing(0);
    _form = new SettingsForm(*_controller, *this, _top_container);
    _right_stack = styled_frame(_top_container, "Body");
    tg->addWidget(_form, 0, 0);
    tg->addWidget(_right_stack, 0, 1);
    tg->setHorizontalSpacing(20);
    tg->setColumnStretch(0, 3);
    tg->setColumnStretch(1, 2);
    tg->setRowStretch(0, 1);

    // One column, rows 3 : 2, which a short window may trade for whole cards.
    auto* rg = new CardColumnLayout(_right_stack, 3, 2, 20);
    _controls = new ControlsPanel(*_controller, *this, _right_stack);
    _profiles = new ProfilesPanel(*_controller, _right_stack);
    rg->addWidget(_controls);
    rg->addWidget(_profiles);

    // The cards' contents, after all their frames: the frames' scroll areas
    // come first in the focus chain. The log card last of all.
    _form->fill();
    _controls->fill();
    _profiles->fill();
    _log = new LogPanel(*_controller, _outer_pane);
    _outer_pane->addWidget(_log);
    _outer_pane->setStretchFactor(0, 3);
    _outer_pane->setStretchFactor(1, 1);
    connect(_controls, &ControlsPanel::toggle_log_requested, this, [this] { toggle_log(); });

    QTimer::singleShot(kDefaultSplitDelay, this, [this] { _set_default_split(); });
}

std::optional<int> AppUI::_sash_position() const {
    if (_outer_pane->count() < 2 || _log->isHidden()) return std::nullopt;
    const QList<int> sizes = _outer_pane->sizes();
    if (sizes.isEmpty()) return std::nullopt;
    return sizes.front();
}

void AppUI::_set_sash_position(int pos) {
    if (_outer_pane->count() < 2 || _log->isHidden()) return;
    const QList<int> sizes = _outer_pane->sizes();
    int total = 0;
    for (int s : sizes) total += s;
    if (total <= 0) total = _outer_pane->height() - _outer_pane->handleWidth();
    pos = std::clamp(pos, 0, std::max(0, total));
    _outer_pane->setSizes({pos, total - pos});
}

void AppUI::_set_default_split() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    int pos = default_sash_position(height());
    // A window too short for the rule keeps the log at its natural minimum;
    // the cards take the rest and scroll what does not fit.
    {
        const int room = _outer_pane->height() - _outer_pane->handleWidth() - _log->minimumSizeHint().height();
        pos = std::min(pos, std::max(0, room));
    }
    // With the log collapsed there is no sash, and the pane keeps its split.
    _set_sash_position(pos);
}

void AppUI::toggle_log() {
    try {
        if (!_log_collapsed) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            _log_sash_backup = _sash_position();
            // Hidden, the card leaves the split pane and keeps its content.
            _log->hide();
            _log_collapsed = true;
            _controller->log(QStringLiteral("Log collapsed"), LogLevel::info);
        } else {
            _log->show();
            _outer_pane->setStretchFactor(_outer_pane->indexOf(_log), 1);
            _log_collapsed = false;
            QTimer::singleShot(kRestoreSplitDelay, this, [this] { _restore_log_split(); });
            _controller->log(QStringLiteral("Log expanded"), LogLevel::info);
        }
    } catch (const std::exception& e) {
        _controller->log(QStringLiteral("Toggle log error: ") + error_text(e), LogLevel::error);
    }
}

void AppUI::_restore_log_split() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // Collapsed again since, or nothing remembered: the pane keeps the split
    // it chose.
    if (_log_collapsed || !_log_sash_backup || *_log_sash_backup == 0) return;
    _set_sash_position(*_log_sash_backup);
}

void AppUI::closeEvent(QCloseEvent* e) {
    // Closing during a run gives the worker between two passes the chance to
    // see the stop flag; nothing further waits for it.
    if (_controller->stop() == StopOutcome::stopping) std::this_thread::sleep_for(kCloseStopPause);
    e->accept();
}

}  // namespace morvane
