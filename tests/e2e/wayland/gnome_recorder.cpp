// A native Wayland window that records the key events it receives, one line
// each on stdout:
//   focused | unfocused
//   key <down|up> <keysym hex> <text hex> <compositor ms> <monotonic us>
// Client-side key repeat is left out: only what the compositor sent counts.

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QRasterWindow>

#include <cstdio>
#include <ctime>

namespace {

long long monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

class Recorder : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(0, 0), size()), QColor(40, 90, 160)); }
    void focusInEvent(QFocusEvent*) override { line("focused"); }
    void focusOutEvent(QFocusEvent*) override { line("unfocused"); }
    void keyPressEvent(QKeyEvent* e) override { key("down", e); }
    void keyReleaseEvent(QKeyEvent* e) override { key("up", e); }

private:
    static void line(const char* text) {
        std::printf("%s\n", text);
        std::fflush(stdout);
    }
    static void key(const char* what, QKeyEvent* e) {
        if (e->isAutoRepeat()) return;
        const QString text = e->text();
        const unsigned cp = text.isEmpty() ? 0u : text.toUcs4().value(0);
        std::printf("key %s %x %x %llu %lld\n", what, e->nativeVirtualKey(), cp,
                    static_cast<unsigned long long>(e->timestamp()), monotonic_us());
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    Recorder w;
    w.setTitle(QStringLiteral("key recorder"));
    w.resize(480, 320);
    w.show();
    return app.exec();
}
