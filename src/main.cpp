// The program entry: the keyboard first, then DPI awareness, the application
// with its base theme, and the main window. No arguments are read.

#include "dpi.hpp"
#include "engine/keyboard_backend.hpp"
#include "ui/app_main.hpp"
#include "ui/theme.hpp"

#include <QApplication>

int main(int argc, char** argv) {
    // Before anything else: the X11 keyboard turns on Xlib's thread support,
    // which must happen before Qt opens its own display connection.
    const morvane::KeyboardFacility& keyboard = morvane::system_keyboard();
    morvane::make_dpi_aware();
    // Only the program name goes to Qt: no argument changes what it does.
    int qt_argc = argc > 0 ? 1 : 0;
    char* qt_argv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    QApplication app(qt_argc, qt_argv);
    morvane::setup_application(app);
    return morvane::run_main_window(app, keyboard);
}
