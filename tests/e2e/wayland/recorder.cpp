// A native Wayland window that takes the keyboard focus and writes every key
// event it receives to stdout, one line each, flushed at once:
//
//   focus in|out <steady ns>
//   press|release <keysym hex> <native scan code> <steady ns> <text hex> <stamp ms>
//
// <text hex> is the UTF-8 of the event's text in hex ("-" when empty), so
// any character survives the pipe. Times are steady-clock nanoseconds, the
// clock the test process reads too. <stamp ms> is the event's own time as
// the compositor stamped it (wl_keyboard.key's time), in milliseconds: the
// sender's for a virtual keyboard on wlroots, the compositor's on taking the
// event in on kwin and mutter. The clock's base is the compositor's own
// (sway and mutter: the monotonic clock; kwin 5.27: another). Keys repeated by the toolkit while held
// are left out: the compositor sends one press, and the test counts those.
//
// Usage: morvane_wayland_recorder [title]   (QT_QPA_PLATFORM=wayland)

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QRasterWindow>

#include <chrono>
#include <cstdio>

namespace {

long long steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Recorder : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(QRect(QPoint(0, 0), size()), QColor(0x2a, 0x2b, 0x31));
    }

    void keyPressEvent(QKeyEvent* e) override { record(e, "press"); }
    void keyReleaseEvent(QKeyEvent* e) override { record(e, "release"); }

    void focusInEvent(QFocusEvent*) override { line("focus in"); }
    void focusOutEvent(QFocusEvent*) override { line("focus out"); }

private:
    static void line(const char* what) {
        std::printf("%s %lld\n", what, steady_ns());
        std::fflush(stdout);
    }

    static void record(QKeyEvent* e, const char* what) {
        const long long at = steady_ns();
        if (e->isAutoRepeat()) return;
        const QByteArray text = e->text().toUtf8().toHex();
        std::printf("%s %x %u %lld %s %lu\n", what, e->nativeVirtualKey(), e->nativeScanCode(), at,
                    text.isEmpty() ? "-" : text.constData(), static_cast<unsigned long>(e->timestamp()));
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    // The compositor tells windows apart by this id (window rules, focus).
    QGuiApplication::setDesktopFileName(QStringLiteral("morvane-wayland-recorder"));
    Recorder w;
    w.setTitle(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("morvane-wayland-recorder"));
    w.resize(400, 200);
    w.show();
    w.requestActivate();
    std::printf("shown %lld\n", steady_ns());
    std::fflush(stdout);
    return app.exec();
}
