#pragma once
// Message boxes that show their text exactly as given. Profile names and paths
// may hold "<", "&" or a line break; QMessageBox's own static functions take
// such text for markup (Qt::AutoText), so "<img src=x>" would show a picture
// and no name.

#include <QMessageBox>
#include <QString>

class QWidget;

namespace morvane {

QMessageBox::StandardButton show_message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                         const QString& text,
                                         QMessageBox::StandardButtons buttons = QMessageBox::Ok);

inline void show_error(QWidget* parent, const QString& title, const QString& text) {
    show_message(parent, QMessageBox::Critical, title, text);
}

inline void show_information(QWidget* parent, const QString& title, const QString& text) {
    show_message(parent, QMessageBox::Information, title, text);
}

// A yes/no question; true for yes.
inline bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    return show_message(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

}  // namespace morvane
