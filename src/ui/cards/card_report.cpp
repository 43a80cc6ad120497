/*
 * Tells a card's failure in a box, then the log; the card is not touched once the box closes.
 */
#include "card_report.hpp"

#include "ui/run_controller.hpp"
#include "ui/window/message_box.hpp"

#include <QWidget>

namespace morvane {

void report_failure(QWidget& card, RunController& controller, const QString& title, const QString& message) {
    show_error(card.window(), title, message);
    controller.log(title + QStringLiteral(": ") + message, LogLevel::error);
}

}  // namespace morvane
