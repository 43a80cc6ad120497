#include "launch.hpp"

#include "app_main.hpp"
#include "app_ui.hpp"
#include "exit_requests.hpp"
#include "orderly_close.hpp"
#include "theme.hpp"

#include <QApplication>
#include <QPointer>

namespace morvane {

int launch(int argc, char** argv, void (*prepare_display)()) {
    // Before anything else: the X11 keyboard turns on Xlib's thread support,
    // which must happen before Qt opens its own display connection.
    const KeyboardFacility& keyboard = system_keyboard();
    if (prepare_display) prepare_display();
    // Only the program name goes to Qt: no argument changes what it does.
    int qt_argc = argc > 0 ? 1 : 0;
    char* qt_argv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    QApplication app(qt_argc, qt_argv);
    setup_application(app);
    return run_main_window(app, keyboard, [](AppUI& window) -> std::optional<int> {
        QPointer<AppUI> w(&window);
        route_exit_requests(
            &window, [w] { close_orderly(w); },
            [w] {
                if (w && w->engine) w->engine->shutdown();
            });
        return std::nullopt;
    });
}

}  // namespace morvane
