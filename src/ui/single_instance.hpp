#pragma once
// One running window per settings folder: a lock file in the folder says
// whether one runs, and a local socket named after the folder reaches it.
// Requests travel over the socket in the protocol of remote_protocol.hpp.

#include "remote_protocol.hpp"

#include <QLockFile>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;
class QLocalSocket;

namespace morvane {

// The socket's name for a settings folder: on Linux a path in a folder only
// this user can enter ($XDG_RUNTIME_DIR, else a private folder of ours under
// the temporary folder); on Windows a pipe name, the pipe open to this user
// alone. Empty, with the reason in `error`, when no such place can be had.
// One implementation per platform.
QString instance_socket_name(const QString& settings_folder, QString* error);

// A short key for a folder path: the same folder always gives the same key.
QString folder_key(const QString& canonical_path);

class InstanceLock {
public:
    enum class State {
        first,     // this process holds the lock: no other window runs here
        other,     // a live process holds it
        unlocked,  // the folder allows no lock file (read-only): nothing is known
    };

    explicit InstanceLock(const QString& settings_folder);
    State state() const { return _state; }
    const QString& folder() const { return _folder; }

private:
    QString _folder;
    std::unique_ptr<QLockFile> _lock;
    State _state = State::unlocked;
};

// The running window's end of the socket. Each connection carries one
// request; `handler` gets it on the GUI thread with a function that sends
// the answer (once; later calls do nothing).
using Reply = std::function<void(const remote::Answer&)>;
using RequestHandler = std::function<void(const remote::Request&, Reply)>;

class RemoteServer : public QObject {
    Q_OBJECT
public:
    // `owns_name`: this process holds the instance lock, so a socket left
    // behind by a killed instance may be removed first.
    RemoteServer(const QString& name, bool owns_name, RequestHandler handler, QObject* parent);
    bool listening() const;
    const QString& error() const { return _error; }

private:
    void _accept();
    void _read(QLocalSocket* socket);

    QLocalServer* _server = nullptr;
    RequestHandler _handler;
    QString _error;
};

// The requesting end: connects (retrying for up to `connect_ms` while the
// window may still be starting), sends one request and waits up to
// `answer_ms` for the answer. Needs a Q(Core)Application.
struct ClientOutcome {
    enum class Kind { answered, unreachable, no_answer, garbled } kind = Kind::unreachable;
    remote::Answer answer;
    QString detail;
};
ClientOutcome send_request(const QString& name, const remote::Request& request, int connect_ms, int answer_ms);

}  // namespace morvane
