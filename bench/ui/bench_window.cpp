// Start-up and log figures of the real window. Run it on a display, e.g.
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/dev/bench/ui/bench_window
// It builds the window the way the program does (system keyboard first,
// Fusion, AppUI, show) with a fresh settings folder of its own, and prints:
//  - time from process start (and from main) until the window is exposed,
//  - resident memory once the start-up steps have run,
//  - time to append 100,000 log lines from a worker thread, and the longest
//    gap between two ticks of a 10 ms timer on the GUI thread meanwhile.

#include "engine/keyboard_backend.hpp"
#include "ui/cards/log_panel.hpp"
#include "ui/run_controller.hpp"
#include "ui/window/app_ui.hpp"
#include "ui/window/theme.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <malloc.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds since this process started, from the kernel's start time
// (clock-tick resolution, usually 10 ms).
double ms_since_process_start() {
    QFile f(QStringLiteral("/proc/self/stat"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QByteArray stat = f.readAll();
    // Fields after the command name, which is in parentheses and may hold blanks.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 20) return -1;
    const double start_ticks = fields[19].toDouble();  // field 22: starttime
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const double now_ms = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
    return now_ms - start_ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

long rss_kib() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toLong();
    return -1;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Heap bytes in use: what a line keeps, without the allocator's slack.
double heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return double(m.uordblks + m.hblkhd);  // large blocks are mapped apart
}

QString flood_line(int i) { return QStringLiteral("[12:00:00] Pressed 'e' | next in 13.00s (line %1)").arg(i); }

// The floor: the same lines in a bare editable QPlainTextEdit of the log's
// size, one shared char format, written in the same slices.
double bare_view_bytes_per_line(int lines, QSize size) {
    QPlainTextEdit view;
    view.setUndoRedoEnabled(false);
    view.resize(size);
    view.show();
    QTextCharFormat f;
    f.setForeground(QColor("#b0b2b8"));
    QCoreApplication::processEvents();
    const double before = heap_in_use();
    for (int i = 0; i < lines;) {
        QTextCursor c(view.document());
        c.movePosition(QTextCursor::End);
        c.beginEditBlock();
        for (int k = 0; k < 64 && i < lines; ++k, ++i) c.insertText(flood_line(i) + QLatin1Char('\n'), f);
        c.endEditBlock();
        QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    return (heap_in_use() - before) / lines;
}

}  // namespace

int main(int argc, char** argv) {
    const auto main_start = Clock::now();
    const morvane::KeyboardFacility& keyboard = morvane::system_keyboard();
    QTemporaryDir appdata;
    qputenv("APPDATA", appdata.path().toLocal8Bit());

    QApplication app(argc, argv);
    morvane::setup_application(app);
    auto* w = new morvane::AppUI(keyboard);
    w->show();
    while (!(w->windowHandle() && w->windowHandle()->isExposed())) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const auto shown = Clock::now();
    const double since_process = ms_since_process_start();
    std::printf("platform                         %s\n", qPrintable(QGuiApplication::platformName()));
    std::printf("process start -> window exposed  %.0f ms (10 ms resolution)\n", since_process);
    std::printf("main() -> window exposed         %.1f ms\n", ms(shown - main_start));

    // Let maximize, the default split and the auto-start check run.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 1500) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::printf("resident memory after start      %.1f MiB\n", rss_kib() / 1024.0);

    // Log flood from a worker while a GUI timer ticks.
    constexpr int kLines = 100000;
    Clock::time_point last_tick = Clock::now();
    Clock::duration worst_gap{};
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        worst_gap = std::max(worst_gap, now - last_tick);
        last_tick = now;
    });
    ticker.start(10);
    // Baseline: the gap of an idle loop.
    QElapsedTimer idle;
    idle.start();
    while (idle.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const auto idle_gap = worst_gap;
    worst_gap = {};
    last_tick = Clock::now();

    const double heap_before_flood = heap_in_use();
    std::atomic<bool> posted{false};
    const auto flood_start = Clock::now();
    std::thread worker([&] {
        for (int i = 0; i < kLines; ++i)
            w->controller().log(flood_line(i), i % 5 == 0 ? morvane::LogLevel::success : morvane::LogLevel::info);
        posted = true;
    });
    Clock::time_point posted_at{};
    // Until every line is written; not by the view's line count, which a
    // log that keeps only its newest lines never reaches.
    while (!posted || morvane::GuiSteps::any_waiting()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (posted && posted_at == Clock::time_point{}) posted_at = Clock::now();
    }
    const auto flood_end = Clock::now();
    worker.join();
    ticker.stop();
    std::printf("100,000 lines from a worker      %.0f ms until all shown (posting took %.0f ms)\n",
                ms(flood_end - flood_start), ms((posted_at == Clock::time_point{} ? flood_end : posted_at) - flood_start));
    std::printf("longest GUI timer gap meanwhile  %.1f ms (idle: %.1f ms; timer 10 ms)\n", ms(worst_gap), ms(idle_gap));
    std::printf("resident memory after the lines  %.1f MiB\n", rss_kib() / 1024.0);
    const double ours_per_line = (heap_in_use() - heap_before_flood) / kLines;

    // The GUI thread's own share: the same number of lines, all waiting
    // before the loop writes them.
    w->controller().clear_log();
    QCoreApplication::sendPostedEvents();
    for (int i = 0; i < kLines; ++i)
        w->controller().log(flood_line(i));
    const auto gui_start = Clock::now();
    do QCoreApplication::sendPostedEvents();
    while (morvane::GuiSteps::any_waiting());
    std::printf("writing 100,000 waiting lines    %.0f ms on the GUI thread (%.1f us a line)\n",
                ms(Clock::now() - gui_start), ms(Clock::now() - gui_start) * 1000.0 / kLines);

    // A paced worker: bursts of 20 lines, 1 ms apart (at most 20,000 lines/s).
    w->controller().clear_log();
    QCoreApplication::sendPostedEvents();
    std::atomic<bool> paced_posted{false};
    worst_gap = {};
    last_tick = Clock::now();
    ticker.start(10);
    const auto paced_start = Clock::now();
    std::thread paced([&] {
        for (int i = 0; i < kLines; ++i) {
            w->controller().log(flood_line(i));
            if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        paced_posted = true;
    });
    while (!paced_posted || morvane::GuiSteps::any_waiting()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    paced.join();
    ticker.stop();
    std::printf("100,000 lines, paced worker      %.0f ms until all shown; longest timer gap %.1f ms\n",
                ms(Clock::now() - paced_start), ms(worst_gap));

    const double floor_per_line = bare_view_bytes_per_line(kLines, w->log_panel().widgets().log_text->size());
    // The timer gaps above are no table rows: a timer of the GUI thread's
    // own misses what an outside client waits for (flood_bench pings the
    // window instead).
    std::printf("\n| heap bytes per log line (52 characters) | %.0f B (bare QPlainTextEdit) | %.0f B | %.2f× |\n",
                floor_per_line, ours_per_line, ours_per_line / floor_per_line);

    delete w;
    return 0;
}
