// STUB: window shell (constructor, frame, maximize, split, close).
#include "app_ui.hpp"

#include <QCloseEvent>
#include <QPainter>

namespace morvane {

StatusDot::StatusDot(QWidget* parent) : QWidget(parent), _fill("#b0b2b8") { setFixedSize(12, 12); }
// update() only queues a repaint, so several colours set in a row cost one paint, with the last.
void StatusDot::set_fill(const QColor& c) { _fill = c; update(); }
void StatusDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(_fill);
    // 2 + 8 + 2 fills the fixed 12 px, so the smoothed edge is not clipped.
    p.drawEllipse(QRectF(2, 2, 8, 8));
}

AppUI::AppUI(KeyboardFacility keyboard, QWidget* parent)
    : QMainWindow(parent), status_var("STOPPED"), presses_var("0"), runtime_var("00:00:00"),
      _keyboard(std::move(keyboard)) {}
AppUI::~AppUI() = default;
void AppUI::_start_maximized() {}
void AppUI::_build_ui() {}
void AppUI::_set_default_split() {}
void AppUI::on_close() {}
// Accepting lets the close go ahead; ignore() would keep the window open.
void AppUI::closeEvent(QCloseEvent* e) { e->accept(); }

}  // namespace morvane
