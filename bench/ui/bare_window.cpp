// The reference for start-up figures: a bare Qt 6 Widgets window of the
// program's normal size, with nothing in it.

#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow w;
    w.setWindowTitle(QStringLiteral("bare"));
    w.resize(1200, 780);
    w.show();
    return app.exec();
}
