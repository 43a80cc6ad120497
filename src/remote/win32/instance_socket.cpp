// The instance pipe on Windows. Pipe names are one namespace for the whole
// machine, and any user may create a pipe of any free name: a name made
// from the settings folder could be taken first by another user, who would
// then answer --status and --stop in Morvane's place. So the serving window
// draws a random name, keeps it in a file of the settings folder that only
// this user may read, creates the pipe as its first instance (failing if
// anyone already serves that name), open to this user alone and refusing
// clients from other machines.

#include "remote/single_instance.hpp"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QRandomGenerator>
#include <QWinEventNotifier>

#include <deque>
#include <memory>
#include <string>
#include <system_error>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <sddl.h>

namespace morvane {

namespace {

const QLatin1String kNameFile("morvane.instance");
const QLatin1String kPrefix("morvane-");
constexpr int kTokenBytes = 16;

QString system_error(DWORD code) { return QString::fromStdString(std::system_category().message(int(code))); }

// A security descriptor that gives this user alone `rights` ("FA": all
// rights on a file or pipe), protected from inherited entries.
class UserOnly {
public:
    explicit UserOnly(const wchar_t* rights) {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::unique_ptr<char[]> buffer(new char[size]);
        LPWSTR sid = nullptr;
        if (::GetTokenInformation(token, TokenUser, buffer.get(), size, &size) &&
            ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid)) {
            const std::wstring sddl = std::wstring(L"D:P(A;;") + rights + L";;;" + sid + L")";
            ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &_descriptor,
                                                                   nullptr);
            ::LocalFree(sid);
        }
        ::CloseHandle(token);
        _attributes.nLength = sizeof _attributes;
        _attributes.lpSecurityDescriptor = _descriptor;
        _attributes.bInheritHandle = FALSE;
    }
    ~UserOnly() {
        if (_descriptor) ::LocalFree(_descriptor);
    }
    UserOnly(const UserOnly&) = delete;
    UserOnly& operator=(const UserOnly&) = delete;
    // Nothing when the user's identity cannot be had: then nothing is made.
    SECURITY_ATTRIBUTES* attributes() { return _descriptor ? &_attributes : nullptr; }

private:
    PSECURITY_DESCRIPTOR _descriptor = nullptr;
    SECURITY_ATTRIBUTES _attributes{};
};

bool well_formed(const QString& name) {
    if (!name.startsWith(kPrefix) || name.size() != kPrefix.size() + 2 * kTokenBytes) return false;
    for (qsizetype i = kPrefix.size(); i < name.size(); ++i)
        if (!QStringLiteral("0123456789abcdef").contains(name[i])) return false;
    return true;
}

QString new_name() {
    quint32 words[kTokenBytes / 4];
    QRandomGenerator::system()->fillRange(words);
    return kPrefix + QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
}

// Writes the name into a new file that only this user can read (an old
// file goes first: a file written over keeps its old permissions).
bool keep_name(const QString& file, const QString& name, QString* error) {
    const std::wstring path = QDir::toNativeSeparators(file).toStdWString();
    if (!::DeleteFileW(path.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        *error = QStringLiteral("cannot replace '%1': %2").arg(file, system_error(::GetLastError()));
        return false;
    }
    UserOnly security(L"FA");
    if (!security.attributes()) {
        *error = QStringLiteral("this user's identity cannot be read");
        return false;
    }
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = QStringLiteral("cannot write '%1': %2").arg(file, system_error(::GetLastError()));
        return false;
    }
    const QByteArray bytes = name.toLatin1();
    DWORD written = 0;
    const bool ok = ::WriteFile(h, bytes.constData(), DWORD(bytes.size()), &written, nullptr) &&
                    written == DWORD(bytes.size());
    const DWORD code = ::GetLastError();
    ::CloseHandle(h);
    if (!ok) {
        ::DeleteFileW(path.c_str());
        *error = QStringLiteral("cannot write '%1': %2").arg(file, system_error(code));
    }
    return ok;
}

// One pipe instance listens at a time; a connected one is handed on and
// the next is made at once, so the name never goes free while we live.
class PipeListener final : public InstanceListener {
public:
    PipeListener(const QString& name, QObject* parent)
        : InstanceListener(parent),
          _path((name.startsWith(QLatin1String("\\\\.\\pipe\\")) ? name : QStringLiteral("\\\\.\\pipe\\") + name)
                    .toStdWString()) {
        _event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        _overlapped.hEvent = _event;
    }
    ~PipeListener() override {
        delete _notifier;
        if (_pipe != INVALID_HANDLE_VALUE) {
            ::CancelIo(_pipe);
            ::CloseHandle(_pipe);
        }
        for (HANDLE h : _waiting) ::CloseHandle(h);
        if (_event) ::CloseHandle(_event);
    }

    bool listen(QString* error) {
        if (!_event) {
            *error = system_error(::GetLastError());
            return false;
        }
        if (!add_instance(true, error)) return false;
        _notifier = new QWinEventNotifier(_event);
        QObject::connect(_notifier, &QWinEventNotifier::activated, this, [this] { on_event(); });
        return true;
    }

    QLocalSocket* next_connection() override {
        if (_waiting.empty()) return nullptr;
        HANDLE h = _waiting.front();
        _waiting.pop_front();
        auto* socket = new QLocalSocket(this);
        if (!socket->setSocketDescriptor(reinterpret_cast<qintptr>(h), QLocalSocket::ConnectedState,
                                         QIODevice::ReadWrite)) {
            delete socket;
            ::CloseHandle(h);
            return next_connection();
        }
        return socket;
    }

private:
    bool add_instance(bool first, QString* error) {
        UserOnly security(L"FA");
        if (!security.attributes()) {
            *error = QStringLiteral("this user's identity cannot be read");
            return false;
        }
        // A pipe of this name, anyone's, makes the first instance fail.
        // FILE_FLAG_FIRST_PIPE_INSTANCE is the guarantee; the look first
        // (which connects to nothing) also holds where the flag is not
        // honoured, as under wine.
        if (first && (::WaitNamedPipeW(_path.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND)) {
            *error = QStringLiteral("another process already serves the pipe '%1'").arg(QString::fromStdWString(_path));
            return false;
        }
        // No buffer of the pipe's own, as Qt's server: what a client wrote
        // before it closed is never lost.
        _pipe = ::CreateNamedPipeW(_path.c_str(),
                                   PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   PIPE_UNLIMITED_INSTANCES, 0, 0, 3000, security.attributes());
        if (_pipe == INVALID_HANDLE_VALUE) {
            const DWORD code = ::GetLastError();
            *error = code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY
                         ? QStringLiteral("another process already serves the pipe '%1'").arg(QString::fromStdWString(_path))
                         : QStringLiteral("cannot create the pipe '%1': %2")
                               .arg(QString::fromStdWString(_path), system_error(code));
            return false;
        }
        ::ResetEvent(_event);
        if (!::ConnectNamedPipe(_pipe, &_overlapped)) {
            const DWORD code = ::GetLastError();
            if (code == ERROR_PIPE_CONNECTED) {
                _connected_early = true;  // a client came before the wait began
                ::SetEvent(_event);
            } else if (code != ERROR_IO_PENDING) {
                ::CloseHandle(_pipe);
                _pipe = INVALID_HANDLE_VALUE;
                *error = QStringLiteral("cannot listen on the pipe: %1").arg(system_error(code));
                return false;
            }
        }
        return true;
    }

    void on_event() {
        if (_pipe == INVALID_HANDLE_VALUE) return;
        DWORD ignored = 0;
        if (!_connected_early && !::GetOverlappedResult(_pipe, &_overlapped, &ignored, FALSE)) {
            const DWORD code = ::GetLastError();
            if (code == ERROR_IO_INCOMPLETE) return;
            // The client left before it was taken (ERROR_NO_DATA and the
            // like): this instance is of no use any more.
            if (code != ERROR_PIPE_CONNECTED) {
                ::DisconnectNamedPipe(_pipe);
                ::CloseHandle(_pipe);
                _pipe = INVALID_HANDLE_VALUE;
                QString ignored_error;
                add_instance(false, &ignored_error);
                return;
            }
        }
        _waiting.push_back(_pipe);
        _pipe = INVALID_HANDLE_VALUE;
        _connected_early = false;
        QString ignored_error;
        add_instance(false, &ignored_error);
        if (on_connection) on_connection();
    }

    std::wstring _path;
    HANDLE _pipe = INVALID_HANDLE_VALUE;
    HANDLE _event = nullptr;
    OVERLAPPED _overlapped{};
    bool _connected_early = false;
    QWinEventNotifier* _notifier = nullptr;
    std::deque<HANDLE> _waiting;
};

}  // namespace

QString instance_socket_name(const QString& settings_folder, SocketUse use, QString* error) {
    const QString file = QDir(settings_folder).filePath(kNameFile);
    if (use == SocketUse::serve) {
        const QString name = new_name();
        if (!keep_name(file, name, error)) return {};
        return name;
    }
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = f.exists() ? QStringLiteral("cannot read '%1': %2").arg(file, f.errorString())
                            : QStringLiteral("its pipe name is not written yet");
        return {};
    }
    const QString name = QString::fromLatin1(f.read(64)).trimmed();
    if (!well_formed(name)) {
        *error = QStringLiteral("'%1' holds no pipe name").arg(file);
        return {};
    }
    return name;
}

InstanceListener* listen_instance(const QString& name, bool /*owns_name*/, QObject* parent, QString* error) {
    // Nothing to clean up: a pipe goes with the process that made it.
    auto* listener = new PipeListener(name, parent);
    if (listener->listen(error)) return listener;
    delete listener;
    return nullptr;
}

QString runtime_lock_path(const QString& /*settings_folder*/, QString* error) {
    // A pipe is no file: there is no folder of the socket's to hold a lock.
    *error = QStringLiteral("no folder outside the settings folder can hold the lock");
    return {};
}

}  // namespace morvane
