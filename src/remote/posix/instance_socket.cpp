// The socket lives in a folder only this user can enter, so no other user
// can connect to it, or take its name first, whatever the socket's own
// permissions; Qt's local server listens on it. A folder we did
// not make keeps its mode: one that others may enter is passed over, never
// made private behind its owner's back (a shared folder such as /tmp would
// stop working for everyone else).

#include "remote/single_instance.hpp"

#include "base/error_message.hpp"

#include <QDir>
#include <QFile>
#include <QLocalServer>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace morvane {

namespace {

// The longest socket path the system takes (sockaddr_un::sun_path), with room.
constexpr int kMaxSocketPath = 100;

// Room the file names in the folder need: "/morvane-<16 hex>.lock".
constexpr int kNameRoom = 30;

QString system_error() { return QString::fromLocal8Bit(errno_message(errno)); }

// A folder of this user's that nobody else may enter. Checked as it is,
// without following a link in its place.
bool private_folder(const QByteArray& path, QString* why) {
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) {
        *why = system_error();
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = QStringLiteral("it is not a folder");
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *why = QStringLiteral("it belongs to another user");
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        *why = QStringLiteral("others may enter it");
        return false;
    }
    return true;
}

// $XDG_RUNTIME_DIR when it is such a folder, else <temp>/morvane-<uid>,
// made by us for the purpose.
QString runtime_folder(QString* error) {
    QString why;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.startsWith('/') && runtime.size() + kNameRoom < kMaxSocketPath && private_folder(runtime, &why))
        return QFile::decodeName(runtime);

    // Qt gives no temporary folder (empty) when TMPDIR names none.
    QString temp = QDir::tempPath();
    if (temp.isEmpty() || temp.size() + kNameRoom + 24 > kMaxSocketPath) temp = QStringLiteral("/tmp");
    QString folder = QStringLiteral("%1/morvane-%2").arg(temp).arg(::geteuid());
    const QByteArray encoded = QFile::encodeName(folder);
    if (::mkdir(encoded.constData(), 0700) == 0) {
        // Ours from this moment: a umask cannot have added any bit, but may
        // have taken the owner's.
        if (::chmod(encoded.constData(), 0700) != 0) {
            *error = QStringLiteral("cannot make the folder '%1' private: %2").arg(folder, system_error());
            return {};
        }
    } else if (errno != EEXIST) {
        *error = QStringLiteral("cannot make the folder '%1': %2").arg(folder, system_error());
        return {};
    }
    if (!private_folder(encoded, &why)) {
        *error = QStringLiteral("the folder '%1' cannot hold the socket: %2").arg(folder, why);
        return {};
    }
    return folder;
}

QString instance_file(const QString& settings_folder, QString* error, const QString& suffix) {
    const QString canonical = QDir(settings_folder).canonicalPath();
    const QString key = folder_key(canonical.isEmpty() ? settings_folder : canonical);
    const QString folder = runtime_folder(error);
    if (folder.isEmpty()) return {};
    return QStringLiteral("%1/morvane-%2%3").arg(folder, key, suffix);
}

}  // namespace

QString instance_socket_name(const QString& settings_folder, SocketUse, QString* error) {
    return instance_file(settings_folder, error, QString());
}

QString runtime_lock_path(const QString& settings_folder, QString* error) {
    return instance_file(settings_folder, error, QStringLiteral(".lock"));
}

namespace {

class LocalServerListener final : public InstanceListener {
public:
    explicit LocalServerListener(QObject* parent) : InstanceListener(parent), _server(new QLocalServer(this)) {
        _server->setSocketOptions(QLocalServer::UserAccessOption);
        connect(_server, &QLocalServer::newConnection, this, [this] {
            if (on_connection) on_connection();
        });
    }
    bool listen(const QString& name, bool owns_name, QString* error) {
        if (owns_name) QLocalServer::removeServer(name);
        if (_server->listen(name)) return true;
        *error = _server->errorString();
        return false;
    }
    QLocalSocket* next_connection() override { return _server->nextPendingConnection(); }

private:
    QLocalServer* _server;
};

}  // namespace

InstanceListener* listen_instance(const QString& name, bool owns_name, QObject* parent, QString* error) {
    auto* listener = new LocalServerListener(parent);
    if (listener->listen(name, owns_name, error)) return listener;
    delete listener;
    return nullptr;
}

}  // namespace morvane
