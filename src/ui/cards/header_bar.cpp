// The header bar. Owns its widgets; follows the controller's status and its
// word on where keys go.

#include "header_bar.hpp"

#include "ui/run_controller.hpp"
#include "ui/window/card_kit.hpp"
#include "ui/window/resources.hpp"
#include "ui/window/theme.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QStyleOption>
#include <QVBoxLayout>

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

HeaderBar::HeaderBar(RunController& controller, const Palette& palette, QWidget* parent)
    : QFrame(parent), _controller(controller), _palette(palette) {
    set_kind(this, "Header");
    // 82 px high whatever its contents ask for.
    setFixedHeight(82);
    auto* hl = new QHBoxLayout(this);
    hl->setContentsMargins(20, 0, 20, 0);
    hl->setSpacing(0);

    // Logo and title at the left end.
    auto* left_group = styled_frame(this, "HeaderPlain");
    auto* lgl = bare_row(left_group);
    hl->addWidget(left_group, 0, Qt::AlignLeft | Qt::AlignVCenter);

    // The logo only when the image loads; otherwise no label and no gap.
    {
        QImage img(resource_path(QStringLiteral("assets/logo.png")));
        if (!img.isNull()) {
            img = img.convertToFormat(QImage::Format_RGBA8888)
                      .scaled(40, 40, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            if (!img.isNull()) _logo_img = img;
        }
    }
    if (_logo_img) {
        _w.logo_label = styled_label({}, left_group, "HeaderPlain");
        _w.logo_label->setPixmap(QPixmap::fromImage(*_logo_img));
        _w.logo_label->setFixedSize(40, 40);
        lgl->addWidget(_w.logo_label, 0, Qt::AlignVCenter);
        lgl->addSpacing(10);
    }

    // Title over subtitle.
    auto* title_box = styled_frame(left_group, "HeaderPlain");
    auto* tbl = bare_column(title_box);
    _w.title_label = styled_label(QStringLiteral("MORVANE"), title_box, "HeaderTitle");
    _w.subtitle_label = styled_label(QStringLiteral(" Automation Tool"), title_box, "HeaderSub");
    tbl->addWidget(_w.title_label, 0, Qt::AlignLeft);
    tbl->addWidget(_w.subtitle_label, 0, Qt::AlignLeft);
    lgl->addWidget(title_box, 0, Qt::AlignVCenter);

    hl->addStretch(1);

    // Copyright notice and status pill at the right end.
    auto* right_group = styled_frame(this, "HeaderPlain");
    auto* rgl = bare_row(right_group);
    hl->addWidget(right_group, 0, Qt::AlignRight | Qt::AlignVCenter);

    _w.copyright_label = styled_label(QString::fromUtf8(kCopyrightNotice), right_group, "HeaderNote");
    rgl->addWidget(_w.copyright_label, 0, Qt::AlignVCenter);
    rgl->addSpacing(12);

    // Where keys go, beside the pill: a user sees it without the log.
    _w.reach_label = styled_label({}, right_group, "HeaderNote");
    rgl->addWidget(_w.reach_label, 0, Qt::AlignVCenter);
    rgl->addSpacing(12);

    // The status pill: dot and label on stopped_gray until the first status.
    _w.status_pill = styled_frame(right_group, "Pill");
    auto* pl = new QHBoxLayout(_w.status_pill);
    pl->setContentsMargins(12, 0, 0, 0);
    pl->setSpacing(0);
    _w.status_dot = new StatusDot(_w.status_pill);
    set_kind(_w.status_dot, "PillDot");
    _w.status_dot->set_fill(QColor(fixed_colours::status_dot_stopped));
    // The dot's 10 px above and below are its own, not the label's.
    auto* dot_box = new QVBoxLayout;
    dot_box->setContentsMargins(0, 10, 0, 10);
    dot_box->addWidget(_w.status_dot);
    pl->addLayout(dot_box);
    pl->setAlignment(dot_box, Qt::AlignVCenter);
    pl->addSpacing(8);
    _w.status_label = styled_label(QString::fromLatin1(to_text(controller.status())), _w.status_pill, "PillLabel");
    // The status as it is, never markup.
    _w.status_label->setTextFormat(Qt::PlainText);
    pl->addWidget(_w.status_label, 0, Qt::AlignVCenter);
    pl->addSpacing(12);
    rgl->addWidget(_w.status_pill, 0, Qt::AlignVCenter);

    connect(&controller, &RunController::status_changed, this, [this](RunStatus s) { _show_status(s); });
    connect(&controller, &RunController::reach_changed, this, [this] { _show_reach(); });
    _show_reach();
}

void HeaderBar::_show_status(RunStatus status) {
    _w.status_label->setText(QString::fromLatin1(to_text(status)));
    const bool running = status == RunStatus::running;
    const QString bg_colour = running ? _palette.running_green : _palette.stopped_gray;
    // The colour is run state, not theme, so it is set on these three
    // widgets alone; their border and fonts stay the style sheet's.
    const QString css = QStringLiteral("background-color: %1;").arg(bg_colour);
    // By name, so that the rule does not spread to the pill's children.
    if (_w.status_pill->objectName().isEmpty()) _w.status_pill->setObjectName(QStringLiteral("StatusPill"));
    _w.status_pill->setStyleSheet(QStringLiteral("QFrame#%1 { %2 }").arg(_w.status_pill->objectName(), css));
    _w.status_label->setStyleSheet(QStringLiteral("QLabel { %1 }").arg(css));
    _w.status_dot->setAttribute(Qt::WA_StyledBackground, true);
    _w.status_dot->setStyleSheet(css);
    _w.status_dot->set_fill(QColor(running ? fixed_colours::status_dot_running : fixed_colours::status_dot_stopped));
}

void HeaderBar::_show_reach() {
    const KeyboardFacility& keyboard = _controller.keyboard();
    QString text, colour;
    switch (keyboard.reaches()) {
    case Reach::all:
        text = QStringLiteral("Keys reach all windows");
        colour = _palette.muted;
        break;
    case Reach::x11_only:
        text = QStringLiteral("Keys reach X11 windows only");
        colour = QString::fromLatin1(fixed_colours::log_warning);
        break;
    case Reach::none:
        text = QStringLiteral("Keys cannot be sent: restart Morvane");
        colour = QString::fromLatin1(fixed_colours::log_error);
        break;
    }
    if (_w.reach_label->text() == text) return;
    _w.reach_label->setText(text);
    _w.reach_label->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(colour));
    // The details are the log's start notice, or why no keyboard is there.
    const std::string why = keyboard.present() ? keyboard.notice : keyboard.missing_reason;
    _w.reach_label->setToolTip(QString::fromStdString(why));
}

}  // namespace morvane
