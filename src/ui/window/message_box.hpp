#pragma once
// Message boxes that show their text exactly as given, and are wide enough
// for their title. Profile names and paths may hold "<", "&" or a line
// break; QMessageBox's own static functions take such text for markup
// (Qt::AutoText), so "<img src=x>" would show a picture and no name.

#include <QMessageBox>
#include <QString>

class QWidget;

namespace morvane {

// The one place boxes are made: `box`, fully set up, gets the width its
// title needs in the window manager's title bar (box_width_for_title).
void fit_title(QMessageBox& box);

// The title's width in the title font, in bold, with room for the title
// bar's icon and buttons; at most the screen's width.
int box_width_for_title(const QWidget& box, const QString& title);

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
