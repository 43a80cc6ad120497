#include "message_box.hpp"

#include <QPushButton>

namespace morvane {

QMessageBox::StandardButton show_message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                         const QString& text, QMessageBox::StandardButtons buttons) {
    // As QMessageBox::critical() and its kin do it, but with plain text.
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    if (box.exec() == -1) return QMessageBox::Cancel;
    return box.standardButton(box.clickedButton());
}

}  // namespace morvane
