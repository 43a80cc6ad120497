// A named pipe; the server opens it to this user alone (UserAccessOption).

#include "ui/single_instance.hpp"

#include <QDir>

namespace morvane {

QString instance_socket_name(const QString& settings_folder, QString* /*error*/) {
    // Paths differ only in case name the same folder here.
    const QString canonical = QDir(settings_folder).canonicalPath();
    return QStringLiteral("morvane-%1").arg(folder_key((canonical.isEmpty() ? settings_folder : canonical).toLower()));
}

QString runtime_lock_path(const QString& /*settings_folder*/, QString* error) {
    // A pipe is no file: there is no folder of the socket's to hold a lock.
    *error = QStringLiteral("no folder outside the settings folder can hold the lock");
    return {};
}

}  // namespace morvane
