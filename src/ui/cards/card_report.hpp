#pragma once
// How a card tells the user of a failed action of theirs.

#include <QString>

class QWidget;

namespace morvane {

class RunController;

// An error box titled `title` with the message over the card's window, then,
// once it is closed, "title: message" in the log at level error.
void report_failure(QWidget& card, RunController& controller, const QString& title, const QString& message);

}  // namespace morvane
