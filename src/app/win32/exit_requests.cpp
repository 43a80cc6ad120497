// The end of the Windows session and console control events. Windows ends
// the process soon after WM_ENDSESSION has been handled, and when a console
// close handler returns, so both act before they return: the keys are let
// go and a save under way has finished (the settings file is never left
// half renamed). The window's orderly close starts too, but may need the
// event loop (a dialog's own loop must return first), which Windows may not
// wait for.
//
// The installer and the uninstaller close a running Morvane the same way
// (WM_ENDSESSION with ENDSESSION_CLOSEAPP, as Windows' Restart Manager
// does): the process then lives on, and the close runs to its end.

#include "app/exit_requests.hpp"

#include "storage/profile_store.hpp"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <chrono>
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
std::function<void()> g_release_keys;
HANDLE g_released = nullptr;  // set once the GUI thread has let the keys go

// How long a console close may take before its handler returns: Windows
// ends the process after about 5 s (and on shut-down may not wait that long).
constexpr DWORD kConsoleGraceMs = 4500;
constexpr auto kSaveWait = std::chrono::milliseconds(2000);

class SessionEndFilter : public QAbstractNativeEventFilter {
public:
    explicit SessionEndFilter(std::function<void()> release_keys) : _release_keys(std::move(release_keys)) {}

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "windows_generic_MSG") return false;
        const MSG* msg = static_cast<const MSG*>(message);
        if (msg->message == WM_ENDSESSION && msg->wParam) {
            if (!g_closing.exchange(true)) {
                // Keys first: everything after may be cut short.
                if (_release_keys) _release_keys();
                if (g_close) g_close();
            }
            // Saves run on this thread, so none is under way here; one on
            // another thread is waited for.
            wait_for_saves(kSaveWait);
        }
        return false;  // Qt goes on with its own handling
    }

private:
    std::function<void()> _release_keys;
};

BOOL WINAPI on_console_event(DWORD type) {
    if (g_closing.exchange(true)) return FALSE;  // asked again: the default handler ends the process
    const DWORD started = ::GetTickCount();
    // This runs on a thread of the system's: the keys are let go and the
    // close begins on the GUI thread, which owns the window and the engine.
    if (g_owner)
        QMetaObject::invokeMethod(
            g_owner.data(),
            [] {
                if (g_release_keys) g_release_keys();
                if (g_released) ::SetEvent(g_released);
                if (g_close) g_close();
            },
            Qt::QueuedConnection);
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) return TRUE;
    // Close, log-off, shut-down: the process ends when this returns. Wait
    // for the keys, then for a save under way, then give the window's close
    // the rest of the time (the program's exit ends this wait sooner).
    if (g_released) ::WaitForSingleObject(g_released, kConsoleGraceMs);
    wait_for_saves(kSaveWait);
    const DWORD spent = ::GetTickCount() - started;
    if (spent < kConsoleGraceMs) ::Sleep(kConsoleGraceMs - spent);
    return TRUE;
}

}  // namespace

void route_exit_requests(QObject* owner, std::function<void()> close, std::function<void()> release_keys) {
    g_owner = owner;
    g_close = std::move(close);
    g_release_keys = release_keys;
    if (!g_released) g_released = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto* filter = new SessionEndFilter(std::move(release_keys));
    QCoreApplication::instance()->installNativeEventFilter(filter);
    QObject::connect(owner, &QObject::destroyed, [filter] {
        if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(filter);
        delete filter;
    });
    if (::GetConsoleWindow() != nullptr) ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace morvane
