// Termination signals: the handler only writes a byte into a pipe (all it may
// safely do); a socket notifier on the pipe's other end runs the close on the
// GUI thread.

#include "app/exit_requests.hpp"

#include <QObject>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace morvane {

namespace {

constexpr int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP};

int g_wake_fd = -1;
volatile std::sig_atomic_t g_closing = 0;

extern "C" void on_exit_signal(int sig) {
    if (g_closing) {
        // Asked again while closing: end now, as if the signal were not caught.
        ::signal(sig, SIG_DFL);
        ::raise(sig);  // delivered as soon as this handler returns
        return;
    }
    g_closing = 1;
    const int saved = errno;
    const char byte = static_cast<char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(g_wake_fd, &byte, 1);
    errno = saved;
}

}  // namespace

// The signature is the platforms' one; POSIX has no use for release_keys.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void route_exit_requests(QObject* owner, std::function<void()> close, std::function<void()> /*release_keys*/) {
    // The event loop keeps running after a signal, so the window's own close
    // releases the keys; nothing has to happen inside the handler.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // signals keep their default action
    g_wake_fd = fds[1];
    auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner,
                     [notifier, fd = fds[0], close = std::move(close)] {
                         char buf[16];
                         while (::read(fd, buf, sizeof buf) > 0) {
                         }
                         notifier->setEnabled(false);
                         close();
                     });

    struct sigaction sa {};
    sa.sa_handler = on_exit_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : kExitSignals) sigaddset(&sa.sa_mask, s);
    sa.sa_flags = SA_RESTART;
    for (int s : kExitSignals) {
        struct sigaction old {};
        if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &sa, nullptr);
    }
}

}  // namespace morvane
