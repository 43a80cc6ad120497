// The end of the Windows session and console control events. Windows ends
// the process soon after WM_ENDSESSION has been handled, and when a console
// close handler returns, so both act before they return.

#include "ui/exit_requests.hpp"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <memory>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace morvane {

namespace {

std::atomic<bool> g_closing{false};
QPointer<QObject> g_owner;
std::function<void()> g_close;  // set once, before any handler can run

class SessionEndFilter : public QAbstractNativeEventFilter {
public:
    explicit SessionEndFilter(std::function<void()> release_keys) : _release_keys(std::move(release_keys)) {}

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "windows_generic_MSG") return false;
        const MSG* msg = static_cast<const MSG*>(message);
        if (msg->message == WM_ENDSESSION && msg->wParam) {
            if (!g_closing.exchange(true)) {
                if (g_close) g_close();
                if (_release_keys) _release_keys();
            }
        }
        return false;  // Qt goes on with its own handling
    }

private:
    std::function<void()> _release_keys;
};

BOOL WINAPI on_console_event(DWORD type) {
    if (g_closing.exchange(true)) return FALSE;  // asked again: the default handler ends the process
    if (g_owner) QMetaObject::invokeMethod(g_owner.data(), [] { if (g_close) g_close(); }, Qt::QueuedConnection);
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) return TRUE;
    // Close, log-off, shut-down: the process ends when this returns; the
    // window closes meanwhile, and the program's exit ends this wait.
    ::Sleep(5000);
    return TRUE;
}

}  // namespace

void route_exit_requests(QObject* owner, std::function<void()> close, std::function<void()> release_keys) {
    g_owner = owner;
    g_close = std::move(close);
    auto* filter = new SessionEndFilter(std::move(release_keys));
    QCoreApplication::instance()->installNativeEventFilter(filter);
    QObject::connect(owner, &QObject::destroyed, [filter] {
        if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(filter);
        delete filter;
    });
    if (::GetConsoleWindow() != nullptr) ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace morvane
