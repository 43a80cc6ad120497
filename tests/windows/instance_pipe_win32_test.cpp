// The instance pipe on Windows: its name is drawn anew by each serving
// window and kept where only this user can read it; the pipe is made as the
// first of its name, so a second server of the same name (another Morvane,
// or a process of another user that got there first) is refused; and a
// request still travels through it to the handler and back.

#include "remote/single_instance.hpp"
#include "support/temp_appdata.hpp"
#include "support/win32.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace morvane;

namespace {

QString unique_name(const char* what) {
    static int n = 0;
    return QStringLiteral("morvane-pipe-test-%1-%2-%3").arg(QString::fromLatin1(what)).arg(GetCurrentProcessId()).arg(++n);
}

std::wstring pipe_path(const QString& name) { return (QStringLiteral("\\\\.\\pipe\\") + name).toStdWString(); }

// The string form of this user's SID.
std::wstring my_sid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<char[]> buf(new char[size]);
    GetTokenInformation(token, TokenUser, buf.get(), size, &size);
    CloseHandle(token);
    LPWSTR s = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, &s);
    std::wstring out = s ? s : L"";
    LocalFree(s);
    return out;
}

// Whom the DACL of a file or pipe lets in (the SIDs of its allow entries,
// as text); "(unreadable)" when it cannot be read, "(none)" for no DACL at
// all (everyone may).
std::vector<std::wstring> allowed(const std::wstring& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS)
        return {L"(unreadable)"};
    std::vector<std::wstring> out;
    if (!dacl) out.push_back(L"(none)");
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        LPWSTR text = nullptr;
        ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text);
        out.push_back(text ? text : L"?");
        LocalFree(text);
    }
    LocalFree(sd);
    return out;
}

// Only this user, and the system itself (which may read everything
// anyway), are let in.
void expect_this_user_alone(const std::wstring& path) {
    const std::vector<std::wstring> sids = allowed(path);
    EXPECT_NE(std::find(sids.begin(), sids.end(), my_sid()), sids.end()) << "this user is not let in";
    for (const std::wstring& sid : sids)
        EXPECT_TRUE(sid == my_sid() || sid == L"S-1-5-18") << QString::fromStdWString(sid).toStdString() << " is let in";
}

// Sends `bytes` on a plain client while this thread's events run, so that
// a server on this thread can answer; the answer, or what came.
QByteArray exchange(const QString& name, const QByteArray& bytes) {
    QLocalSocket s;
    s.connectToServer(name);
    if (!s.waitForConnected(2000)) return "no connection: " + s.errorString().toUtf8();
    s.write(bytes);
    QByteArray got;
    const auto until = GetTickCount64() + 5000;
    while (!got.contains('\n') && GetTickCount64() < until) {
        QCoreApplication::processEvents();
        s.waitForReadyRead(10);
        got += s.readAll();
    }
    return got;
}

RemoteServer* answering_server(const QString& name, QObject* parent) {
    return new RemoteServer(
        name, true, [](const remote::Request& r, Reply reply) { reply({remote::Result::ok, remote::verb_name(r.verb)}); },
        parent);
}

}  // namespace

TEST(InstancePipe, ASecondServerOfTheSameNameIsRefused) {
    QObject owner;
    const QString name = unique_name("second");
    RemoteServer* first = answering_server(name, &owner);
    ASSERT_TRUE(first->listening()) << first->error().toStdString();
    // Another Morvane, or anyone, asking for the same name.
    RemoteServer* second = answering_server(name, &owner);
    EXPECT_FALSE(second->listening());
    EXPECT_TRUE(second->error().contains(QStringLiteral("already serves"))) << second->error().toStdString();
    // The first one still answers.
    EXPECT_EQ(exchange(name, remote::format_request({remote::Verb::status, {}})),
              remote::format_answer({remote::Result::ok, QStringLiteral("status")}));
}

TEST(InstancePipe, APipeSomeoneElseMadeFirstIsNotJoined) {
    // A squatter's pipe, made the way Qt's own server makes them (any number
    // of instances, default security): joining it would let the squatter
    // answer our clients.
    const QString name = unique_name("squatter");
    HANDLE squatter = CreateNamedPipeW(pipe_path(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 0,
                                       0, 3000, nullptr);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
    QObject owner;
    RemoteServer* ours = answering_server(name, &owner);
    EXPECT_FALSE(ours->listening());
    CloseHandle(squatter);
    // Once the name is free it is ours.
    RemoteServer* again = answering_server(name, &owner);
    EXPECT_TRUE(again->listening()) << again->error().toStdString();
}

TEST(InstancePipe, ThePipeIsOpenToThisUserAlone) {
    QObject owner;
    const QString name = unique_name("dacl");
    RemoteServer* server = answering_server(name, &owner);
    ASSERT_TRUE(server->listening()) << server->error().toStdString();
    expect_this_user_alone(pipe_path(name));
}

TEST(InstancePipe, EachServingWindowDrawsANameOnlyThisUserCanRead) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QString why;
    // Before any window served: no name to reach.
    EXPECT_TRUE(instance_socket_name(folder.path(), SocketUse::reach, &why).isEmpty());
    EXPECT_FALSE(why.isEmpty());

    const QString a = instance_socket_name(folder.path(), SocketUse::serve, &why);
    ASSERT_FALSE(a.isEmpty()) << why.toStdString();
    EXPECT_TRUE(a.startsWith(QStringLiteral("morvane-")));
    EXPECT_EQ(a.size(), 8 + 32);
    // Nothing in it comes from the folder's path.
    EXPECT_FALSE(a.contains(folder_key(QDir(folder.path()).canonicalPath().toLower())));
    EXPECT_EQ(instance_socket_name(folder.path(), SocketUse::reach, &why), a);

    const std::wstring file = QDir::toNativeSeparators(QDir(folder.path()).filePath("morvane.instance")).toStdWString();
    expect_this_user_alone(file);

    // The next window draws another name, and clients follow it.
    const QString b = instance_socket_name(folder.path(), SocketUse::serve, &why);
    ASSERT_FALSE(b.isEmpty()) << why.toStdString();
    EXPECT_NE(a, b);
    EXPECT_EQ(instance_socket_name(folder.path(), SocketUse::reach, &why), b);

    // A file that holds something else is no name.
    {
        QFile f(QDir(folder.path()).filePath("morvane.instance"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("\\\\evil\\pipe\\x");
    }
    EXPECT_TRUE(instance_socket_name(folder.path(), SocketUse::reach, &why).isEmpty());
    EXPECT_TRUE(why.contains(QStringLiteral("no pipe name"))) << why.toStdString();
}

TEST(InstancePipe, RequestsTravelAndTheServerGoesOnServing) {
    QTemporaryDir folder;
    QString why;
    const QString name = instance_socket_name(folder.path(), SocketUse::serve, &why);
    ASSERT_FALSE(name.isEmpty()) << why.toStdString();
    QObject owner;
    RemoteServer* server = answering_server(name, &owner);
    ASSERT_TRUE(server->listening()) << server->error().toStdString();
    // A server on this thread answers while the client below runs this
    // thread's events.
    for (const remote::Verb verb : {remote::Verb::status, remote::Verb::stop, remote::Verb::show})
        EXPECT_EQ(exchange(name, remote::format_request({verb, {}})),
                  remote::format_answer({remote::Result::ok, remote::verb_name(verb)}));
    // And through the name file, as a second start of Morvane asks.
    const QString f = folder.path();
    const ClientOutcome out =
        send_request([f](QString* w) { return instance_socket_name(f, SocketUse::reach, w); },
                     {remote::Verb::status, {}}, 500, 300);
    // This thread is blocked in the client, so the server cannot answer:
    // what matters is that the pipe was found and connected.
    EXPECT_EQ(int(out.kind), int(ClientOutcome::Kind::no_answer)) << out.detail.toStdString();
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
