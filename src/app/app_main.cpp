#include "app/app_main.hpp"

#include "ui/window/app_ui.hpp"
#include "ui/window/message_box.hpp"

#include <QApplication>
#include <QPointer>

#include <exception>

namespace morvane {

int run_main_window(QApplication& app, KeyboardFacility keyboard, const WindowReady& ready, StoreLoad store) {
    AppUI* window = nullptr;
    try {
        window = new AppUI(std::move(keyboard), std::move(store));
    } catch (const std::exception& e) {
        show_error(nullptr, QStringLiteral("Morvane cannot start"), QString::fromUtf8(e.what()));
        return 1;
    } catch (...) {
        show_error(nullptr, QStringLiteral("Morvane cannot start"),
                   QStringLiteral("An unknown error stopped the window from being built."));
        return 1;
    }
    QPointer<AppUI> alive(window);
    window->setAttribute(Qt::WA_DeleteOnClose);
    // Closing the window ends the loop, also while another window of ours
    // (the licence viewer) is still open.
    QObject::connect(window, &QObject::destroyed, &app, &QCoreApplication::quit);
    if (ready) {
        if (const std::optional<int> early = ready(*window)) {
            delete window;
            return *early;
        }
    }
    window->show();
    const int rc = app.exec();
    // The loop may end before the deferred delete has run; the destructor
    // must run all the same, since it lets go of keys still held down.
    delete alive.data();
    return rc;
}

}  // namespace morvane
