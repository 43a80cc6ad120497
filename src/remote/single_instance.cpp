#include "single_instance.hpp"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace morvane {

namespace {

// A client that connects and never finishes its line is dropped after this.
constexpr int kRequestTimeoutMs = 2000;

// The line of the lock file that names the socket, after QLockFile's own.
constexpr char kSocketLine[] = "morvane-socket ";
// As much of a lock file as is read: QLockFile's lines and ours are short.
constexpr qint64 kMaxLockFileBytes = qint64{64} * 1024;

}  // namespace

QString folder_key(const QString& canonical_path) {
    const QByteArray digest = QCryptographicHash::hash(canonical_path.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex().left(16));
}

InstanceLock::InstanceLock(const QString& settings_folder) : _folder(settings_folder) {
    _lock = std::make_unique<QLockFile>(QDir(settings_folder).filePath(QStringLiteral("morvane.lock")));
    _try_lock();
    if (_state != State::unlocked) return;
    // The folder lets no file be made in it: without a lock elsewhere two
    // windows would rewrite the same file. The runtime folder is this
    // user's, and the lock there is named after the settings folder.
    QString why;
    const QString elsewhere = runtime_lock_path(settings_folder, &why);
    if (elsewhere.isEmpty()) return;
    _lock = std::make_unique<QLockFile>(elsewhere);
    _try_lock();
}

void InstanceLock::_try_lock() {
    // Held for the life of the window: never stale by age, only when its
    // process is gone (a kill -9 or a crash), which QLockFile checks.
    _lock->setStaleLockTime(0);
    if (_lock->tryLock(0)) {
        _state = State::first;
        // What the socket's record adds is for this user alone.
        QFile::setPermissions(_lock->fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    } else if (_lock->error() == QLockFile::LockFailedError) {
        _state = State::other;
    } else {
        _state = State::unlocked;
    }
}

QString InstanceLock::path() const { return _state == State::unlocked ? QString() : _lock->fileName(); }

bool InstanceLock::holder_unknown() const {
    qint64 pid = 0;
    return _state == State::other && !_lock->getLockInfo(&pid, nullptr, nullptr);
}

bool InstanceLock::take_stale() {
    if (!holder_unknown()) return false;
    // QLockFile takes the file's own lock before it removes it, so a live
    // holder that has not yet written its name keeps it.
    _lock->removeStaleLockFile();
    _try_lock();
    return _state == State::first;
}

void InstanceLock::record_socket(const QString& socket) const {
    if (_state != State::first || socket.isEmpty()) return;
    QFile file(_lock->fileName());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
    file.write(kSocketLine + socket.toUtf8().toPercentEncoding("/") + '\n');
}

QString InstanceLock::socket_name(QString* error) const {
    if (_state == State::other) {
        QFile file(_lock->fileName());
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray text = file.read(kMaxLockFileBytes);
            for (const QByteArray& line : text.split('\n')) {
                if (line.startsWith(kSocketLine))
                    return QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(sizeof kSocketLine - 1)));
            }
        }
    }
    return instance_socket_name(_folder, SocketUse::reach, error);
}

namespace {

// One client's connection: its request line as it arrives, then the one
// answer. The socket's handlers and the reply share it, so it lives as long
// as the last of them; the socket may be gone before it.
class Connection {
public:
    explicit Connection(QLocalSocket* socket) : _socket(socket) {}

    // Takes what has arrived. The request (or why the line is none) once
    // the line is whole or too long; nothing while the rest is on its way,
    // nor ever after the line was taken.
    std::optional<std::variant<remote::Request, remote::ParseError>> take_request() {
        if (_taken || !_socket) return std::nullopt;
        _line += _socket->read(remote::kMaxLineBytes + 1 - _line.size());
        const qsizetype end = _line.indexOf('\n');
        if (end < 0 && _line.size() <= remote::kMaxLineBytes) return std::nullopt;
        _taken = true;
        const QByteArray line = std::exchange(_line, {});
        if (end < 0) return remote::ParseError{QStringLiteral("The request is too long.")};
        return remote::parse_request(line.left(end));
    }

    // Sends the answer and ends the connection once it is out; only the
    // first call does.
    void answer(const remote::Answer& a) {
        if (_answered) return;
        _answered = true;
        if (!_socket) return;
        _socket->write(remote::format_answer(a));
        _socket->flush();
        _socket->disconnectFromServer();  // after the answer has gone out
    }

    // A client that has not been answered by now is dropped.
    void drop_unless_answered() {
        if (!_answered && _socket) _socket->abort();
    }

private:
    QPointer<QLocalSocket> _socket;
    QByteArray _line;
    bool _taken = false;
    bool _answered = false;
};

}  // namespace

RemoteServer::RemoteServer(const QString& name, bool owns_name, RequestHandler handler, QObject* parent)
    : QObject(parent), _handler(std::move(handler)) {
    if (name.isEmpty()) {
        _error = QStringLiteral("no private place for the socket");
        return;
    }
    _listener = listen_instance(name, owns_name, this, &_error);
    if (_listener) _listener->on_connection = [this] { _accept(); };
}

bool RemoteServer::listening() const { return _listener != nullptr; }

void RemoteServer::_accept() {
    while (QLocalSocket* socket = _listener->next_connection()) {
        auto connection = std::make_shared<Connection>(socket);
        const auto read = [this, connection] {
            const auto request = connection->take_request();
            if (!request) return;
            Reply reply = [connection](const remote::Answer& a) { connection->answer(a); };
            if (const auto* e = std::get_if<remote::ParseError>(&*request))
                reply({remote::Result::bad, e->message});
            else
                _handler(std::get<remote::Request>(*request), std::move(reply));
        };
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, read);
        QTimer::singleShot(kRequestTimeoutMs, socket, [connection] { connection->drop_unless_answered(); });
        if (socket->bytesAvailable() > 0) read();
    }
}

ClientOutcome send_request(const QString& name, const remote::Request& request, int connect_ms, int answer_ms) {
    if (name.isEmpty()) {
        ClientOutcome out;
        out.detail = QStringLiteral("no private place for its socket");
        return out;
    }
    return send_request([name](QString*) { return name; }, request, connect_ms, answer_ms);
}

ClientOutcome send_request(const NameLookup& lookup, const remote::Request& request, int connect_ms, int answer_ms) {
    ClientOutcome out;
    QLocalSocket socket;
    const QDeadlineTimer connect_deadline(connect_ms);
    for (;;) {
        QString why;
        const QString name = lookup(&why);
        if (!name.isEmpty()) {
            socket.connectToServer(name);
            if (socket.waitForConnected(250)) break;
            out.detail = socket.errorString();
            socket.abort();
        } else {
            out.detail = why.isEmpty() ? QStringLiteral("no private place for its socket") : why;
        }
        if (connect_deadline.hasExpired()) return out;
        QThread::msleep(100);
    }
    const QDeadlineTimer answer_deadline(answer_ms);
    socket.write(remote::format_request(request));
    QByteArray line;
    while (!line.contains('\n') && line.size() <= remote::kMaxLineBytes) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(int(answer_deadline.remainingTime()))) break;
        line += socket.readAll();
        if (answer_deadline.hasExpired() && !line.contains('\n')) break;
    }
    const qsizetype end = line.indexOf('\n');
    if (end < 0) {
        out.kind = line.isEmpty() && socket.state() != QLocalSocket::ConnectedState && !answer_deadline.hasExpired()
                       ? ClientOutcome::Kind::garbled
                       : ClientOutcome::Kind::no_answer;
        if (out.kind == ClientOutcome::Kind::garbled) out.detail = QStringLiteral("it closed the connection without an answer");
        return out;
    }
    auto parsed = remote::parse_answer(line.left(end));
    if (auto* e = std::get_if<remote::ParseError>(&parsed)) {
        out.kind = ClientOutcome::Kind::garbled;
        out.detail = e->message;
        return out;
    }
    out.kind = ClientOutcome::Kind::answered;
    out.answer = std::get<remote::Answer>(parsed);
    return out;
}

}  // namespace morvane
