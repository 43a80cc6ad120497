#include "app/orderly_close.hpp"

#include "ui/window/app_ui.hpp"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QThread>
#include <QTimer>

namespace morvane {

void close_orderly(AppUI* window) {
    QPointer<AppUI> w(window);
    if (!w) return;
    auto again = [w](int ms) { QTimer::singleShot(ms, w, [w] { close_orderly(w); }); };
    if (QWidget* modal = QApplication::activeModalWidget()) {
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();
        } else {
            modal->close();
        }
        again(0);
        return;
    }
    // A dialog's own event loop may not have returned yet: the window must
    // outlive the code waiting in it.
    if (QThread::currentThread()->loopLevel() > 1) {
        again(20);
        return;
    }
    w->close();
}

}  // namespace morvane
