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

class QLocalSocket;

namespace morvane {

// The socket's name for a settings folder. `serve`: for the window that
// holds the folder's lock and listens; `reach`: for a process that asks that
// window. On Linux a path in a folder only this user can enter
// ($XDG_RUNTIME_DIR when it is such a folder, else a private folder of ours
// under the temporary folder), the same for both. On Windows a pipe name
// nobody else can guess: the serving window draws a new random one and
// keeps it in the settings folder (morvane.instance, readable by this user
// alone), where a client reads it. Empty, with the reason in `error`, when
// no name can be had (on Windows also while no window has written one yet).
// One implementation per platform.
enum class SocketUse { serve, reach };
QString instance_socket_name(const QString& settings_folder, SocketUse use, QString* error);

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
    // readable by this user alone. Where the file cannot be added to (on
    // Windows it is shared for reading only; the pipe's name is kept in
    // morvane.instance there) nothing is recorded.
    void record_socket(const QString& socket) const;
    // The socket the holder recorded, else the one this process would reach.
    QString socket_name(QString* error) const;

private:
    void _try_lock();

    QString _folder;
    std::unique_ptr<QLockFile> _lock;
    State _state = State::unlocked;
};

// The listening end of the socket, one per platform: on Linux Qt's local
// server. On Windows a pipe server of our own, since Qt's can neither make
// sure that the pipe is ours (FILE_FLAG_FIRST_PIPE_INSTANCE: listening fails
// when another process already serves the name) nor refuse clients from
// other machines (PIPE_REJECT_REMOTE_CLIENTS); its pipes are open to this
// user alone, and each connection is handed to a QLocalSocket.
class InstanceListener : public QObject {
public:
    using QObject::QObject;
    // The next connection that came in, or nullptr; it is a child of the
    // listener.
    virtual QLocalSocket* next_connection() = 0;
    // Called on the listener's thread whenever connections wait.
    std::function<void()> on_connection;
};
// Listens on `name` (`owns_name`: this process holds the instance lock, so
// a socket left behind by a killed instance may be removed first); nullptr,
// with the reason in `error`, when it cannot.
InstanceListener* listen_instance(const QString& name, bool owns_name, QObject* parent, QString* error);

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

    InstanceListener* _listener = nullptr;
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
// The same, with the name looked up again before every try (a window that is
// just starting writes it a moment after it took the lock); the lookup gives
// an empty name, and why, while there is none.
using NameLookup = std::function<QString(QString* why)>;
ClientOutcome send_request(const NameLookup& name, const remote::Request& request, int connect_ms, int answer_ms);

}  // namespace morvane
