#include "ui/window/message_box.hpp"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QPushButton>
#include <QScreen>
#include <QSpacerItem>
#include <QStyle>

#include <algorithm>

namespace morvane {

namespace {

// What a title bar holds beside the title: the window's icon and up to three
// buttons (minimize, maximize, close). Window managers draw each about as
// wide as the bar is high, Windows about one and a half times, with gaps
// between them and at the bar's ends; two bar heights each covers them all.
constexpr int kTitleBarSlots = 4;
constexpr int kSlotWidthInBars = 2;

}  // namespace

int box_width_for_title(const QWidget& box, const QString& title) {
    // The window manager draws the title in its own font, which is often
    // the system's title font in bold.
    QFont font = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    font.setBold(true);
    const int bar = box.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &box);
    int width = QFontMetrics(font).horizontalAdvance(title) + kTitleBarSlots * kSlotWidthInBars * bar;
    // Never wider than the screen; QMessageBox caps its width lower still,
    // and there the window manager shortens the title.
    if (const QScreen* screen = box.screen()) width = std::min(width, screen->availableGeometry().width());
    return width;
}

QMessageBox::StandardButton show_message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                         const QString& text, QMessageBox::StandardButtons buttons) {
    // As QMessageBox::critical() and its kin do it, but with plain text.
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    fit_title(box);
    if (box.exec() == -1) return QMessageBox::Cancel;
    return box.standardButton(box.clickedButton());
}

void fit_title(QMessageBox& box) {
    // QMessageBox fixes its own size from its text whenever it lays itself
    // out, leaving the title a fixed 50 px beside it; a minimum width set on
    // the box would not last. An empty row of its layout as wide as the
    // title needs does.
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid) return;
    auto* row = new QSpacerItem(box_width_for_title(box, box.windowTitle()), 0, QSizePolicy::Fixed,
                                QSizePolicy::Minimum);
    grid->addItem(row, grid->rowCount(), 0, 1, std::max(1, grid->columnCount()));
}

}  // namespace morvane
