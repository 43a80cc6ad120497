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
// this user can enter ($XDG_RUNTIME_DIR when it is such a folder, else a
// private folder of ours under the temporary folder); on Windows a pipe
// name, the pipe open to this user alone. Empty, with the reason in `error`,
// when no such place can be had. One implementation per platform.
QString instance_socket_name(const QString& settings_folder, QString* error);

// Where the lock goes when the settings folder lets no file be made in it (a
// read-only folder): beside the socket, named after the settings folder too.
// Empty, with the reason, where the socket has no folder (Windows).
QString runtime_lock_path(const QString& settings_folder, QString* error);

// A short key for a folder path: the same folder always gives the same key.
QString folder_key(const QString& canonical_path);

// One window per settings folder: the lock file `morvane.lock` in the folder
// (or, where the folder cannot hold it, the runtime lock above) is held for
// the window's life. Its holder records the socket it listens on in it, so
// that a client whose environment differs (another XDG_RUNTIME_DIR) still
// finds the window.
class InstanceLock {
public:
    enum class State {
        first,     // this process holds the lock: no other window runs here
        other,     // a live process holds it
        unlocked,  // no lock can be had: nothing is known
    };

    explicit InstanceLock(const QString& settings_folder);
    State state() const { return _state; }
    const QString& folder() const { return _folder; }
    // The lock file in use; empty when unlocked.
    QString path() const;

    // With `other`: the lock file names no process (empty or damaged, as a
    // power cut can leave it), so its holder cannot be told alive or gone.
    bool holder_unknown() const;
    // Called when nobody answers at the socket of a lock whose holder is
    // unknown: such a lock is stale. Removes it, unless a process still
    // holds the file itself, and tries again; true when this process holds
    // the lock now.
    bool take_stale();

    // With `first`: records `socket` in the lock file, which is made
    // readable by this user alone. Where the file cannot be added to (it is
    // shared for reading only on Windows, whose pipe name depends on nothing
    // but the folder) nothing is recorded.
    void record_socket(const QString& socket) const;
    // The socket the holder recorded, else the one this process would use.
    QString socket_name(QString* error) const;

private:
    void _try_lock();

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
