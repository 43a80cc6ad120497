// The socket lives in a folder only this user can enter, so no other user
// can connect to it, or take its name first, whatever the socket's own
// permissions; Qt's local server listens on it.

#include "ui/single_instance.hpp"

#include <QDir>
#include <QFile>
#include <QLocalServer>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace morvane {

namespace {

// The longest socket path the system takes (sockaddr_un::sun_path), with room.
constexpr int kMaxSocketPath = 100;

// True only for a real folder of this user that group and others cannot enter, after tightening
// its mode if need be; on false, *why holds the reason.
bool private_folder(const QByteArray& path, QString* why) {
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // lstat does not follow links, so a symbolic link to a folder is turned down here too.
    if (!S_ISDIR(st.st_mode)) {
        *why = QStringLiteral("it is not a folder");
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *why = QStringLiteral("it belongs to another user");
        return false;
    }
    // Mode 0755 leaves 055 under the mask and is cut to 0700; 0700 leaves 0 and skips the chmod.
    if ((st.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0) {
        *why = QStringLiteral("others may enter it");
        return false;
    }
    return true;
}

}  // namespace

// Prefers the runtime folder and falls back to a per-user folder under the temporary one; an empty
// result means *error is set. The canonical path gives two spellings of one settings folder the
// same name.
QString instance_socket_name(const QString& settings_folder, SocketUse, QString* error) {
    const QString canonical = QDir(settings_folder).canonicalPath();
    const QString file = QStringLiteral("morvane-%1").arg(folder_key(canonical.isEmpty() ? settings_folder : canonical));
    QString why;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.startsWith('/') && runtime.size() + file.size() + 1 < kMaxSocketPath && private_folder(runtime, &why))
        return QFile::decodeName(runtime) + u'/' + file;

    QString temp = QDir::tempPath();
    // The 24 covers "/morvane-" (9), a user id of up to 10 digits and the slash before the file
    // name.
    if (temp.size() + file.size() + 24 > kMaxSocketPath) temp = QStringLiteral("/tmp");
    const QString folder = QStringLiteral("%1/morvane-%2").arg(temp).arg(::geteuid());
    const QByteArray encoded = QFile::encodeName(folder);
    // An existing folder is fine, since an earlier launch may have made it; private_folder then
    // checks it.
    if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST) {
        *error = QStringLiteral("cannot make the folder '%1': %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        return {};
    }
    if (!private_folder(encoded, &why)) {
        *error = QStringLiteral("the folder '%1' cannot hold the socket: %2").arg(folder, why);
        return {};
    }
    return folder + u'/' + file;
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
        // A socket file left by a crashed process would make listen fail. Without ownership of the
        // name, removing it could cut off a running instance.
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

// Returns null with *error set when listening fails; otherwise the listener lives under `parent`.
InstanceListener* listen_instance(const QString& name, bool owns_name, QObject* parent, QString* error) {
    auto* listener = new LocalServerListener(parent);
    if (listener->listen(name, owns_name, error)) return listener;
    delete listener;
    return nullptr;
}

}  // namespace morvane
