// The window shell: construction order, header bar with the status pill, the
// body with its split pane and the four card frames, maximizing, the default
// split and closing.
//
// Owns the header bar and its widgets (the pill as built; set_status of the
// controls card recolours it), outer_pane, the card frames (left_card,
// controls_card, profiles_card, log_container), store and engine. Each card's
// contents are built by its own file (_build_settings_left, ...).

#include "ui/window/app_ui.hpp"
#include "storage/profile_store.hpp"

#include "ui/window/card_kit.hpp"
#include "ui/window/fit_widgets.hpp"
#include "ui/window/message_box.hpp"
#include "ui/window/resources.hpp"
#include "ui/window/theme.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStyleOption>
#include <QTimer>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace morvane {

StatusDot::StatusDot(QWidget* parent) : QWidget(parent), _fill(fixed_colours::status_dot_stopped) {
    setFixedSize(12, 12);
    // The background comes from the style sheet (and from the status step).
    setAttribute(Qt::WA_StyledBackground, true);
}

void StatusDot::set_fill(const QColor& c) {
    _fill = c;
    update();
}

void StatusDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QStyleOption opt;
    opt.initFrom(this);
    style()->drawPrimitive(QStyle::PE_Widget, &opt, &p, this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(_fill);
    p.drawEllipse(QRectF(2, 2, 8, 8));
}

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
// Closing during a run gives a worker between two passes (50 ms apart) the
// chance to see the stop flag; nothing further waits for it.
constexpr std::chrono::milliseconds kCloseStopPause{200};

}  // namespace

AppUI::AppUI(KeyboardFacility keyboard, QWidget* parent)
    // The palette is the Palette base, set before anything else of ours.
    : QMainWindow(parent), _keyboard(std::move(keyboard)) {
    setWindowTitle(QStringLiteral("Morvane — Brenholt"));
    resize(1200, 780);
    setMinimumSize(kMinimumWindow);
    {
        QPalette wp = palette();
        wp.setColor(QPalette::Window, QColor(bg));
        setPalette(wp);
        setAutoFillBackground(true);
    }

    // A missing or unreadable icon file leaves the toolkit's icon.
    {
        const QIcon icon(resource_path(QStringLiteral("assets/icon.ico")));
        if (!icon.isNull() && !icon.availableSizes().isEmpty()) setWindowIcon(icon);
    }

    QTimer::singleShot(kMaximizeDelay, this, [this] { _start_maximized(); });

    // The store finds, repairs and rewrites the settings file before any
    // widget exists; its errors end the construction.
    store = std::make_unique<ProfileStore>();

    // The values the cards are first built with; load_profile below
    // overwrites the form's.
    active_profile_name.set(QString::fromStdString(store->get_active_name()));
    keys_var.set({});
    stop_var.set({});
    key_mode_var.set(QStringLiteral("press"));
    hold_ms_var.set(QStringLiteral("300"));
    hold_jitter_var.set(QStringLiteral("0"));
    mode_var.set(QStringLiteral("fixed"));
    fixed_var.set({});
    rmin_var.set({});
    rmax_var.set({});
    smart_base_var.set({});
    smart_jitter_var.set({});
    auto_start_var.set(false);
    status_var.set(QStringLiteral("STOPPED"));
    presses_var.set(QStringLiteral("0"));
    runtime_var.set(QStringLiteral("00:00:00"));
    log_collapsed = false;
    _log_sash_backup.reset();

    _setup_styles();
    _build_ui();

    // The engine reports through the window's posting callbacks.
    engine = std::make_unique<MorvaneEngine>(
        [this](const std::string& msg, const std::string& level) {
            append_log(QString::fromStdString(msg), QString::fromStdString(level));
        },
        [this](const std::string& status) { set_status(QString::fromStdString(status)); },
        [this](std::int64_t presses, std::int64_t runtime_sec) { update_stats(presses, runtime_sec); },
        _keyboard);

    // The close handler is closeEvent (below); from here on it is live.
    _closing = false;

    load_profile(QString::fromStdString(store->get_active_name()));

    append_log(QStringLiteral("Morvane — ") + QString::fromUtf8(kCopyrightNotice), QStringLiteral("info"));
    append_log(QString::fromUtf8(kTermsNotice), QStringLiteral("info"));
    _show_reach();
    // How keys go out, where the desktop makes it worth knowing (Wayland).
    if (!_keyboard.notice.empty())
        append_log(QString::fromStdString(_keyboard.notice),
                   _keyboard.notice_warns ? QStringLiteral("warning") : QStringLiteral("info"));

    QTimer::singleShot(kAutostartDelay, this, [this] { _maybe_autostart(); });
}

AppUI::~AppUI() {
    // First of all: cut the engine off from this window and let go of every
    // key still held, before any widget or field goes away. A worker still
    // inside a hold keeps its own share of the engine's state.
    if (engine) engine->shutdown();
}

void report_failure(AppUI& ui, const QString& title, const std::exception& e) {
    show_error(&ui, title, error_text(e));
    ui.append_log(title + QStringLiteral(": ") + error_text(e), QStringLiteral("error"));
}

void AppUI::_setup_styles() { install_style_sheet(*this); }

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

    // The header bar: 82 px high whatever its contents ask for.
    header_bar = styled_frame(central, "Header");
    header_bar->setFixedHeight(82);
    auto* hl = new QHBoxLayout(header_bar);
    hl->setContentsMargins(20, 0, 20, 0);
    hl->setSpacing(0);
    root->addWidget(header_bar);

    // Logo and title at the left end.
    auto* left_group = styled_frame(header_bar, "HeaderPlain");
    auto* lgl = bare_row(left_group);
    hl->addWidget(left_group, 0, Qt::AlignLeft | Qt::AlignVCenter);

    // The logo only when the image loads; otherwise no label and no gap.
    logo_img.reset();
    {
        QImage img(resource_path(QStringLiteral("assets/logo.png")));
        if (!img.isNull()) {
            img = img.convertToFormat(QImage::Format_RGBA8888)
                      .scaled(40, 40, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            if (!img.isNull()) logo_img = img;
        }
    }
    if (logo_img) {
        logo_label = styled_label({}, left_group, "HeaderPlain");
        logo_label->setPixmap(QPixmap::fromImage(*logo_img));
        logo_label->setFixedSize(40, 40);
        lgl->addWidget(logo_label, 0, Qt::AlignVCenter);
        lgl->addSpacing(10);
    }

    // Title over subtitle.
    auto* title_box = styled_frame(left_group, "HeaderPlain");
    auto* tbl = bare_column(title_box);
    title_label = styled_label(QStringLiteral("MORVANE"), title_box, "HeaderTitle");
    subtitle_label = styled_label(QStringLiteral(" Automation Tool"), title_box, "HeaderSub");
    tbl->addWidget(title_label, 0, Qt::AlignLeft);
    tbl->addWidget(subtitle_label, 0, Qt::AlignLeft);
    lgl->addWidget(title_box, 0, Qt::AlignVCenter);

    hl->addStretch(1);

    // Copyright notice and status pill at the right end.
    auto* right_group = styled_frame(header_bar, "HeaderPlain");
    auto* rgl = bare_row(right_group);
    hl->addWidget(right_group, 0, Qt::AlignRight | Qt::AlignVCenter);

    copyright_label = styled_label(QString::fromUtf8(kCopyrightNotice), right_group, "HeaderNote");
    rgl->addWidget(copyright_label, 0, Qt::AlignVCenter);
    rgl->addSpacing(12);

    // Where keys go, beside the pill: a user sees it without the log.
    reach_label = styled_label({}, right_group, "HeaderNote");
    rgl->addWidget(reach_label, 0, Qt::AlignVCenter);
    rgl->addSpacing(12);

    // The status pill: dot and label on stopped_gray until the first status.
    status_pill = styled_frame(right_group, "Pill");
    auto* pl = new QHBoxLayout(status_pill);
    pl->setContentsMargins(12, 0, 0, 0);
    pl->setSpacing(0);
    status_dot = new StatusDot(status_pill);
    set_kind(status_dot, "PillDot");
    status_dot->set_fill(QColor(fixed_colours::status_dot_stopped));
    // The dot's 10 px above and below are its own, not the label's.
    auto* dot_box = new QVBoxLayout;
    dot_box->setContentsMargins(0, 10, 0, 10);
    dot_box->addWidget(status_dot);
    pl->addLayout(dot_box);
    pl->setAlignment(dot_box, Qt::AlignVCenter);
    pl->addSpacing(8);
    status_label = styled_label(status_var.get(), status_pill, "PillLabel");
    status_var.bind(status_label);
    pl->addWidget(status_label, 0, Qt::AlignVCenter);
    pl->addSpacing(12);
    rgl->addWidget(status_pill, 0, Qt::AlignVCenter);

    // The body keeps 20 px from the window's edges and the header bar.
    body = styled_frame(central, "Body");
    auto* bl = new QVBoxLayout(body);
    bl->setContentsMargins(20, 20, 20, 20);
    bl->setSpacing(0);
    root->addWidget(body, 1);

    // The split pane: cards above (weight 3), log below (weight 1).
    outer_pane = new QSplitter(Qt::Vertical, body);
    bl->addWidget(outer_pane);
    top_container = styled_frame(outer_pane, "Body");
    log_container = make_card(outer_pane, false);  // its view scrolls itself
    outer_pane->addWidget(top_container);
    outer_pane->addWidget(log_container);
    outer_pane->setStretchFactor(0, 3);
    outer_pane->setStretchFactor(1, 1);

    // The card grid: columns 3 : 2 with a 20 px gap.
    auto* tg = new QGridLayout(top_container);
    tg->setContentsMargins(0, 0, 0, 0);
    tg->setSpacing(0);
    left_card = make_card(top_container, true);
    right_stack = styled_frame(top_container, "Body");
    tg->addWidget(left_card, 0, 0);
    tg->addWidget(right_stack, 0, 1);
    tg->setHorizontalSpacing(20);
    tg->setColumnStretch(0, 3);
    tg->setColumnStretch(1, 2);
    tg->setRowStretch(0, 1);

    // One column, rows 3 : 2, which a short window may trade for whole cards.
    auto* rg = new CardColumnLayout(right_stack, 3, 2, 20);
    controls_card = make_card(right_stack, true);
    profiles_card = make_card(right_stack, true);
    rg->addWidget(controls_card);
    rg->addWidget(profiles_card);

    // The cards' contents.
    _build_settings_left();
    _build_controls_right();
    _build_profiles_right();
    _build_log();
    for (QFrame* c : {left_card, controls_card, profiles_card}) end_scrolling_column(c, kCardPadding);
    // The log view may be shorter than the toolkit's default minimum, down to
    // three lines, which leaves a short window more room for the cards.
    log_text->setMinimumHeight(3 * log_text->fontMetrics().lineSpacing() +
                               2 * static_cast<int>(log_text->document()->documentMargin()));
    _refresh_keymode_fields();
    _refresh_mode_fields();
    // However short the window, START, STOP and the stop key stay in view.
    keep_in_view(left_card, stop_entry);
    keep_in_view(controls_card, start_btn);

    QTimer::singleShot(kDefaultSplitDelay, this, [this] { _set_default_split(); });
}

std::optional<int> AppUI::_sash_position() const {
    if (!outer_pane || outer_pane->count() < 2 || !log_container || log_container->isHidden()) return std::nullopt;
    const QList<int> sizes = outer_pane->sizes();
    if (sizes.isEmpty()) return std::nullopt;
    return sizes.front();
}

void AppUI::_set_sash_position(int pos) {
    if (!outer_pane || outer_pane->count() < 2 || log_container->isHidden()) return;
    const QList<int> sizes = outer_pane->sizes();
    int total = 0;
    for (int s : sizes) total += s;
    if (total <= 0) total = outer_pane->height() - outer_pane->handleWidth();
    pos = std::clamp(pos, 0, std::max(0, total));
    outer_pane->setSizes({pos, total - pos});
}

void AppUI::_set_default_split() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    int pos = default_sash_position(height());
    // A window too short for the rule keeps the log at its natural minimum;
    // the cards take the rest and scroll what does not fit.
    if (outer_pane && log_container) {
        const int room = outer_pane->height() - outer_pane->handleWidth() - log_container->minimumSizeHint().height();
        pos = std::min(pos, std::max(0, room));
    }
    // With the log collapsed there is no sash, and the pane keeps its split.
    _set_sash_position(pos);
}

void AppUI::_stop_for_close() {
    if (engine && engine->is_running()) {
        engine->stop();
        std::this_thread::sleep_for(kCloseStopPause);
    }
}

void AppUI::on_close() {
    _stop_for_close();
    _closing = true;
    close();
    _closing = false;
}

void AppUI::closeEvent(QCloseEvent* e) {
    if (!_closing) _stop_for_close();
    e->accept();
}

}  // namespace morvane
