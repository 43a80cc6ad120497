// STUB entry
#include "dpi.hpp"
#include "ui/app_ui.hpp"
#include <QApplication>
int main(int argc, char** argv) {
    morvane::make_dpi_aware();
    QApplication app(argc, argv);
    morvane::AppUI w;
    w.show();
    return app.exec();
}
