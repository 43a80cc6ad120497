// The window the program builds (system keyboard, Fusion, AppUI, shown),
// with a thread that writes log lines the way the engine's worker does
// (through the controller's log, a key line of a 1 s run each), as fast as it can or
// paced. The program itself has no way to write lines faster than its
// runs' one a second (a remote request writes one line and costs a
// connection), so flood_bench reaches long logs through this host and
// measures it from outside: its window with an X client, its memory and
// CPU from /proc.
//
//   flood_host COMMANDS ANSWERS
//
// COMMANDS and ANSWERS are FIFOs that flood_bench made. Commands, one a
// line:
//   flood N       N lines as fast as they can be posted
//   pace N RATE   N lines, RATE a second
//   stop          ends a flood or pace early
//   quit          closes the window
// After each flood or pace, once every posted line is in the view:
//   done LINES MS   (lines posted, milliseconds from the first to all shown)

#include "engine/keyboard_backend.hpp"
#include "ui/run_controller.hpp"
#include "ui/window/app_ui.hpp"
#include "ui/window/gui_post.hpp"
#include "ui/window/theme.hpp"

#include <QApplication>
#include <QMetaObject>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Set on the GUI thread when the window is gone (closed from outside).
std::atomic<bool> window_gone{false};

// A key line as a 1 s run writes it, its time running on with the count.
QString key_line(long i) {
    const long s = i % 86400;
    return QString::asprintf("[%02ld:%02ld:%02ld] Pressed 'a'  | next in ~1.0s", s / 3600, s / 60 % 60, s % 60);
}

class Commands {
public:
    explicit Commands(int fd) : _fd(fd) {}

    // The next whole line, waiting at most `wait_ms` (-1: for ever); false
    // when none came or the other end closed.
    bool next(std::string& line, int wait_ms) {
        for (;;) {
            const std::size_t nl = _buffer.find('\n');
            if (nl != std::string::npos) {
                line = _buffer.substr(0, nl);
                _buffer.erase(0, nl + 1);
                return true;
            }
            pollfd pfd{_fd, POLLIN, 0};
            if (poll(&pfd, 1, wait_ms) <= 0) return false;
            char chunk[256];
            const ssize_t n = read(_fd, chunk, sizeof chunk);
            if (n <= 0) {
                _closed = true;
                return false;
            }
            _buffer.append(chunk, std::size_t(n));
        }
    }
    bool closed() const { return _closed; }

private:
    int _fd;
    std::string _buffer;
    bool _closed = false;
};

// Posts `count` lines, `rate` a second (0: without pause), until a "stop"
// comes; the number posted.
long post_lines(morvane::AppUI* w, Commands& commands, long& next_index, long count, double rate) {
    const auto t0 = Clock::now();
    long posted = 0;
    std::string line;
    for (; posted < count; ++posted) {
        if (rate > 0) {
            std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(double(posted) / rate)));
        }
        // A look for "stop" every 1024 lines of a flood, before each paced one.
        if ((rate > 0 || posted % 1024 == 0) && commands.next(line, 0) && line == "stop") break;
        if (window_gone) break;
        w->controller().log(key_line(next_index++), morvane::LogLevel::info);
    }
    return posted;
}

// Waits until the GUI thread has written every posted line: the queue is
// empty, and the drain that took the last of them has returned.
void wait_all_shown(morvane::AppUI* w) {
    while (morvane::GuiSteps::any_waiting() && !window_gone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!window_gone) QMetaObject::invokeMethod(w, [] {}, Qt::BlockingQueuedConnection);
}

void serve(morvane::AppUI* w, const char* commands_path, const char* answers_path) {
    const int in = open(commands_path, O_RDONLY);
    const int out = open(answers_path, O_WRONLY);
    if (in < 0 || out < 0) {
        std::fprintf(stderr, "flood_host: cannot open the FIFOs\n");
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(2); }, Qt::QueuedConnection);
        return;
    }
    Commands commands(in);
    long next_index = 0;
    std::string line;
    while (!window_gone) {
        if (!commands.next(line, 200)) {
            if (commands.closed()) break;
            continue;
        }
        std::istringstream words(line);
        std::string verb;
        long count = 0;
        double rate = 0;
        words >> verb >> count >> rate;
        if (verb == "quit") break;
        if (verb != "flood" && verb != "pace") continue;
        const auto t0 = Clock::now();
        const long posted = post_lines(w, commands, next_index, count, verb == "pace" ? rate : 0);
        wait_all_shown(w);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        const std::string answer = "done " + std::to_string(posted) + " " + std::to_string(long(ms)) + "\n";
        if (write(out, answer.data(), answer.size()) < 0) break;
    }
    close(in);
    close(out);
    if (!window_gone) QMetaObject::invokeMethod(w, [w] { w->close(); }, Qt::QueuedConnection);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: flood_host COMMANDS ANSWERS (FIFOs)\n");
        return 2;
    }
    const morvane::KeyboardFacility& keyboard = morvane::system_keyboard();
    QApplication app(argc, argv);
    morvane::setup_application(app);
    auto* w = new morvane::AppUI(keyboard);
    w->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(w, &QObject::destroyed, &app, [] {
        window_gone = true;
        QCoreApplication::quit();
    });
    w->show();
    std::thread server([w, argv] { serve(w, argv[1], argv[2]); });
    const int rc = app.exec();
    server.join();
    return rc;
}
