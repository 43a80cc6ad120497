// Where the one-instance socket and lock live on Linux, and what the lock
// tells a second start: a runtime folder that others may enter is passed
// over and keeps its mode, the fallback is ours and private, a lock that
// names no process is stale once nobody answers, one that names a process
// that runs is never stale however old, a read-only settings folder
// takes its lock in the runtime folder, and the holder's socket is found
// from the lock file whatever the asker's environment.

#include "support/temp_appdata.hpp"
#include "remote/single_instance.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace morvane;
using morvane::testing::ScopedEnv;
using morvane::testing::TempFolder;

namespace {

QString qstr(const std::filesystem::path& p) { return QFile::decodeName(QByteArray::fromStdString(p.native())); }

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A folder in which no file can be made, for whoever runs the test: root
// writes into any folder whatever its mode, so for root the folder is made
// immutable instead. Undone at the end.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const std::filesystem::path& folder) : _folder(folder) {
        if (::geteuid() != 0) {
            _ok = ::chmod(folder.c_str(), 0555) == 0;
            return;
        }
        _ok = set_immutable(true);
    }
    ~ReadOnlyFolder() {
        if (::geteuid() == 0)
            set_immutable(false);
        else
            ::chmod(_folder.c_str(), 0755);
    }
    bool ok() const { return _ok; }

private:
    bool set_immutable(bool on) {
        const int fd = ::open(_folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }
    std::filesystem::path _folder;
    bool _ok = false;
};

}  // namespace

class InstanceLockTest : public QObject {
    Q_OBJECT

private slots:
    // A given XDG_RUNTIME_DIR is used only when it is this user's folder and
    // nobody else may enter it; otherwise the fallback under TMPDIR, and the
    // given folder keeps the mode it had.
    void runtime_folder_is_used_only_when_private() {
        TempFolder root("morvane-runtime");
        const ScopedEnv tmpdir("TMPDIR", (root.path() / "tmp").native());
        std::filesystem::create_directory(root.path() / "tmp");
        const QString fallback = qstr(root.path() / "tmp") + QStringLiteral("/morvane-%1/").arg(::geteuid());
        struct Case {
            const char* label;
            std::function<std::filesystem::path(const std::filesystem::path&)> make;  // gives XDG_RUNTIME_DIR
            bool used;
        };
        const Case cases[] = {
            {"private", [](const auto& p) { std::filesystem::create_directory(p); ::chmod(p.c_str(), 0700); return p; },
             true},
            {"open to all, sticky (as /tmp)",
             [](const auto& p) { std::filesystem::create_directory(p); ::chmod(p.c_str(), 01777); return p; }, false},
            {"group may enter",
             [](const auto& p) { std::filesystem::create_directory(p); ::chmod(p.c_str(), 0710); return p; }, false},
            {"others may read",
             [](const auto& p) { std::filesystem::create_directory(p); ::chmod(p.c_str(), 0704); return p; }, false},
            {"a file", [](const auto& p) { std::ofstream(p) << "x"; return p; }, false},
            {"a link to a private folder",
             [](const auto& p) {
                 std::filesystem::create_directory(p.string() + "-real");
                 ::chmod((p.string() + "-real").c_str(), 0700);
                 std::filesystem::create_directory_symlink(p.string() + "-real", p);
                 return p;
             },
             false},
            {"missing", [](const auto& p) { return p; }, false},
            {"relative", [](const auto&) { return std::filesystem::path("relative/run"); }, false},
        };
        int n = 0;
        for (const auto& c : cases) {
            const std::filesystem::path given = c.make(root.path() / ("run" + std::to_string(++n)));
            const mode_t before = mode_of(given);
            const ScopedEnv runtime("XDG_RUNTIME_DIR", given.native());
            QString error;
            const QString name = instance_socket_name(QStringLiteral("/some/settings"), SocketUse::serve, &error);
            const QString lock = runtime_lock_path(QStringLiteral("/some/settings"), &error);
            QVERIFY2(error.isEmpty(), qPrintable(QString::fromLatin1(c.label) + QStringLiteral(": ") + error));
            const QString expected_folder = c.used ? qstr(given) + u'/' : fallback;
            QVERIFY2(name.startsWith(expected_folder), qPrintable(QString::fromLatin1(c.label) + QStringLiteral(": ") + name));
            QCOMPARE(lock, name + QStringLiteral(".lock"));
            QVERIFY2(mode_of(given) == before, c.label);
        }
        QCOMPARE(int(mode_of(root.path() / "tmp" / ("morvane-" + std::to_string(::geteuid())))), 0700);
    }

    // The fallback folder is made by us, private whatever the umask; one
    // that is already there is used only when it is private and ours, and
    // is never made private behind its owner's back.
    void fallback_folder_is_ours_and_private() {
        const ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
        TempFolder root("morvane-fallback");
        const ScopedEnv tmpdir("TMPDIR", root.path().native());
        const std::filesystem::path ours = root.path() / ("morvane-" + std::to_string(::geteuid()));

        const mode_t old_umask = ::umask(0277);  // would take the owner's write and search bits
        QString error;
        const QString name = instance_socket_name(QStringLiteral("/some/settings"), SocketUse::serve, &error);
        ::umask(old_umask);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(name.startsWith(qstr(ours) + u'/'));
        QCOMPARE(int(mode_of(ours)), 0700);

        // Made open to others since: refused, and left as it is.
        ::chmod(ours.c_str(), 0755);
        error.clear();
        QVERIFY(instance_socket_name(QStringLiteral("/some/settings"), SocketUse::serve, &error).isEmpty());
        QVERIFY2(error.contains(QStringLiteral("others may enter it")), qPrintable(error));
        QCOMPARE(int(mode_of(ours)), 0755);

        if (::geteuid() == 0) {
            // Another user's folder under our name.
            ::chmod(ours.c_str(), 0700);
            QCOMPARE(::chown(ours.c_str(), 65534, 65534), 0);
            error.clear();
            QVERIFY(instance_socket_name(QStringLiteral("/some/settings"), SocketUse::serve, &error).isEmpty());
            QVERIFY2(error.contains(QStringLiteral("belongs to another user")), qPrintable(error));
        }
    }

    // Where the fallback folder cannot be made, the system's own reason is
    // given. A temporary folder that is not there leads to /tmp, never to a
    // folder at the root of the file system.
    void a_fallback_that_cannot_be_made_says_why() {
        const ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
        TempFolder root("morvane-fallback");
        {
            const ScopedEnv tmpdir("TMPDIR", root.path().native());
            ReadOnlyFolder read_only(root.path());
            if (!read_only.ok()) QSKIP("this file system cannot make the folder read-only for root");
            QString error;
            QVERIFY(instance_socket_name(QStringLiteral("/some/settings"), SocketUse::serve, &error).isEmpty());
            // Root may write anywhere: the folder is immutable for it instead.
            const QString reason = QString::fromLocal8Bit(std::strerror(::geteuid() == 0 ? EPERM : EACCES));
            QVERIFY2(error.startsWith(QStringLiteral("cannot make the folder '%1/morvane-").arg(qstr(root.path()))),
                     qPrintable(error));
            QVERIFY2(error.endsWith(QStringLiteral(": ") + reason), qPrintable(error));
        }

        const ScopedEnv tmpdir("TMPDIR", (root.path() / "gone").native());
        QString error;
        const QString name = instance_socket_name(QStringLiteral("/some/settings"), SocketUse::serve, &error);
        QVERIFY2(name.startsWith(QStringLiteral("/tmp/morvane-%1/").arg(::geteuid())), qPrintable(name + error));
    }

    // A lock file that names no process (empty or garbage, as a power cut
    // leaves) is taken over once nobody answers; while a live holder still
    // has the file locked, it is not.
    void a_lock_that_names_no_process_is_stale() {
        for (const QByteArray& content : {QByteArray(), QByteArray("\n\n\n"), QByteArray("garbage\x01\xff"),
                                          QByteArray("-5\nmorvane\nhost\n"), QByteArray("0\n")}) {
            TempFolder settings;
            const QString folder = qstr(settings.path());
            const QString file = folder + QStringLiteral("/morvane.lock");
            {
                QFile f(file);
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write(content);
            }
            InstanceLock lock(folder);
            QCOMPARE(int(lock.state()), int(InstanceLock::State::other));
            QVERIFY(lock.holder_unknown());
            QVERIFY(lock.take_stale());
            QCOMPARE(int(lock.state()), int(InstanceLock::State::first));
            qint64 pid = 0;
            QLockFile probe(file);
            QVERIFY(probe.getLockInfo(&pid, nullptr, nullptr));
            QCOMPARE(pid, QCoreApplication::applicationPid());
        }

        // A live holder, its file emptied (as when it has made the file but
        // not yet written its name): the file's own lock keeps it.
        TempFolder settings;
        const QString folder = qstr(settings.path());
        QLockFile holder(folder + QStringLiteral("/morvane.lock"));
        QVERIFY(holder.tryLock(0));
        QVERIFY(QFile::resize(folder + QStringLiteral("/morvane.lock"), 0));
        InstanceLock lock(folder);
        QCOMPARE(int(lock.state()), int(InstanceLock::State::other));
        QVERIFY(lock.holder_unknown());
        QVERIFY(!lock.take_stale());
        QCOMPARE(int(lock.state()), int(InstanceLock::State::other));
        QVERIFY(QFile::exists(folder + QStringLiteral("/morvane.lock")));

        // A holder that names itself is never taken over here.
        TempFolder named_settings;
        QLockFile named_holder(qstr(named_settings.path()) + QStringLiteral("/morvane.lock"));
        QVERIFY(named_holder.tryLock(0));
        InstanceLock named(qstr(named_settings.path()));
        QCOMPARE(int(named.state()), int(InstanceLock::State::other));
        QVERIFY(!named.holder_unknown());
        QVERIFY(!named.take_stale());
        QCOMPARE(int(named.state()), int(InstanceLock::State::other));
    }

    // A window holds its lock for as long as it runs, so a lock's age says
    // nothing: an old lock whose owner still runs stays its owner's, and
    // only one whose owner is gone is taken. The file here names its owner
    // as QLockFile writes it, with no native lock on it, as on a file system
    // that has none (some network and FUSE ones): then the file alone tells.
    void an_old_lock_is_taken_only_when_its_owner_is_gone_data() {
        QTest::addColumn<bool>("owner_alive");
        QTest::addColumn<int>("age_s");
        QTest::newRow("owner runs, lock just made") << true << 0;
        QTest::newRow("owner runs, lock 45 s old") << true << 45;
        QTest::newRow("owner runs, lock a day old") << true << 86400;
        QTest::newRow("owner gone, lock just made") << false << 0;
        QTest::newRow("owner gone, lock 45 s old") << false << 45;
    }
    void an_old_lock_is_taken_only_when_its_owner_is_gone() {
        QFETCH(bool, owner_alive);
        QFETCH(int, age_s);
        TempFolder settings;
        const QString folder = qstr(settings.path());
        const QString file = folder + QStringLiteral("/morvane.lock");

        // What QLockFile writes for this process: its pid, program, host,
        // machine and boot.
        QByteArray record;
        {
            QLockFile probe(folder + QStringLiteral("/probe.lock"));
            QVERIFY(probe.tryLock(0));
            QFile f(probe.fileName());
            QVERIFY(f.open(QIODevice::ReadOnly));
            record = f.readAll();
        }
        qint64 owner = QCoreApplication::applicationPid();
        if (!owner_alive) {
            const pid_t child = ::fork();
            if (child == 0) ::_exit(0);
            QVERIFY(child > 0);
            QCOMPARE(::waitpid(child, nullptr, 0), child);
            owner = child;
        }
        record = QByteArray::number(owner) + record.mid(record.indexOf('\n'));
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QCOMPARE(f.write(record), record.size());
            QVERIFY(f.flush());
            QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-age_s), QFileDevice::FileModificationTime));
        }
        QVERIFY(QFileInfo(file).lastModified().secsTo(QDateTime::currentDateTime()) >= age_s);

        InstanceLock lock(folder);
        qint64 pid = 0;
        if (owner_alive) {
            QCOMPARE(int(lock.state()), int(InstanceLock::State::other));
            QVERIFY(!lock.holder_unknown());
            QVERIFY(!lock.take_stale());
            QCOMPARE(int(lock.state()), int(InstanceLock::State::other));
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), record);
        } else {
            QCOMPARE(int(lock.state()), int(InstanceLock::State::first));
            QVERIFY(QLockFile(file).getLockInfo(&pid, nullptr, nullptr));
            QCOMPARE(pid, QCoreApplication::applicationPid());
        }
    }

    // Where the settings folder lets no file be made, the lock is taken in
    // the runtime folder, under the settings folder's key: a second start
    // finds it held.
    void a_read_only_settings_folder_takes_the_lock_in_the_runtime_folder() {
        TempFolder runtime("morvane-run");
        ::chmod(runtime.path().c_str(), 0700);
        const ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().native());
        TempFolder settings;
        const QString folder = qstr(settings.path());
        ReadOnlyFolder read_only(settings.path());
        if (!read_only.ok()) QSKIP("this file system cannot make the folder read-only for root");

        QString error;
        const QString expected = runtime_lock_path(folder, &error);
        QVERIFY(expected.startsWith(qstr(runtime.path()) + u'/'));
        InstanceLock first(folder);
        QCOMPARE(int(first.state()), int(InstanceLock::State::first));
        QCOMPARE(first.path(), expected);
        QVERIFY(QFile::exists(expected));
        QVERIFY(!QFile::exists(folder + QStringLiteral("/morvane.lock")));

        InstanceLock second(folder);
        QCOMPARE(int(second.state()), int(InstanceLock::State::other));
        QCOMPARE(second.path(), expected);
        QVERIFY(!second.holder_unknown());

        // Another settings folder has a lock of its own.
        TempFolder other_settings;
        QCOMPARE(int(InstanceLock(qstr(other_settings.path())).state()), int(InstanceLock::State::first));
    }

    // The holder records its socket in the lock file, readable by this user
    // alone; an asker whose XDG_RUNTIME_DIR differs (or is unset) reads it
    // there.
    void the_socket_is_found_through_the_lock_file() {
        TempFolder runtime("morvane-run");
        ::chmod(runtime.path().c_str(), 0700);
        TempFolder settings;
        const QString folder = qstr(settings.path());
        std::optional<InstanceLock> holder;
        QString socket;
        {
            const ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().native());
            holder.emplace(folder);
            QCOMPARE(int(holder->state()), int(InstanceLock::State::first));
            QString error;
            socket = instance_socket_name(folder, SocketUse::serve, &error);
            QVERIFY(socket.startsWith(qstr(runtime.path()) + u'/'));
            holder->record_socket(socket);
        }
        QCOMPARE(int(mode_of(settings.path() / "morvane.lock")), 0600);
        // QLockFile still reads its own lines.
        qint64 pid = 0;
        QVERIFY(QLockFile(folder + QStringLiteral("/morvane.lock")).getLockInfo(&pid, nullptr, nullptr));
        QCOMPARE(pid, QCoreApplication::applicationPid());

        for (const std::optional<std::filesystem::path>& elsewhere :
             {std::optional<std::filesystem::path>(), std::optional<std::filesystem::path>("/nonexistent/run")}) {
            const ScopedEnv xdg("XDG_RUNTIME_DIR", elsewhere ? std::optional(elsewhere->native()) : std::nullopt);
            QString error;
            QVERIFY(instance_socket_name(folder, SocketUse::serve, &error) != socket);
            InstanceLock asker(folder);
            QCOMPARE(int(asker.state()), int(InstanceLock::State::other));
            QCOMPARE(asker.socket_name(&error), socket);
        }

        // A path with odd characters survives the record.
        TempFolder odd_settings;
        InstanceLock odd(qstr(odd_settings.path()));
        const QString odd_socket = QStringLiteral("/run/a b%25\nc/\u00e9/morvane-x");
        odd.record_socket(odd_socket);
        QString error;
        QCOMPARE(InstanceLock(qstr(odd_settings.path())).socket_name(&error), odd_socket);
    }
};

QTEST_GUILESS_MAIN(InstanceLockTest)

#include "instance_lock_test.moc"
