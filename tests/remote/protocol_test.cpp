// The remote-control protocol: what the parser takes, what it refuses (each
// malformed line refused with a reason, never a crash), and the server on a
// real local socket answering junk and going on serving.

#include "remote/remote_protocol.hpp"
#include "remote/single_instance.hpp"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QtTest>

using namespace morvane;
using namespace morvane::remote;

// QTest::addColumn and QFETCH carry a Verb through Qt's meta-type system. The macro has to stand
// outside every namespace, hence the fully qualified name.
Q_DECLARE_METATYPE(morvane::remote::Verb)

namespace {

// A socket (or, on Windows, pipe) name no other test uses.
QString unique_name() {
    // The process id keeps two test programs running at once apart, and the counter does the same
    // for two calls within one program.
    static int n = 0;
    return QStringLiteral("morvane-protocol-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(++n);
}

// Sends `pieces` to the server at `name` as separate writes, each out of
// this process and `pause_ms` of the server's event handling apart, and
// gives what came back up to the answer's newline (or what came within 3 s).
QByteArray exchange(const QString& name, const QList<QByteArray>& pieces, int pause_ms = 0) {
    QLocalSocket s;
    s.connectToServer(name);
    if (!s.waitForConnected(1000)) return QByteArray("no connection");
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        // QTest::qWait runs the event loop, and the server lives on this same thread, so this is
        // when it reads the piece already sent. Without the pause, pieces could pile up in the
        // socket and arrive in one read.
        if (i > 0) QTest::qWait(pause_ms);
        s.write(pieces[i]);
        s.flush();
        s.waitForBytesWritten(1000);
    }
    QByteArray got;
    QElapsedTimer t;
    t.start();
    // Client and server share one thread, so each needs its turn: processEvents lets the server
    // accept, read and answer, then the short wait collects bytes for this socket. The time limit
    // makes a silent server show up as a failed comparison instead of a hang.
    while (!got.contains('\n') && t.elapsed() < 3000) {
        QCoreApplication::processEvents();
        s.waitForReadyRead(10);
        got += s.readAll();
    }
    return got;
}

}  // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills the table for
// the slot it is named after, which then runs once per row.
class ProtocolTest : public QObject {
    Q_OBJECT

private slots:
    void malformed_requests_are_refused_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("reason");
        QTest::newRow("empty") << QByteArray() << "empty";
        QTest::newRow("too long") << ("MORVANE/1 start " + QByteArray(2000, 'a')) << "too long";
        // The prefix "MORVANE/1 start " is 16 bytes, so this line is exactly kMaxLineBytes long
        // without a newline. That length must already be refused: the longest line the parser may
        // take is shorter.
        QTest::newRow("one byte too long") << ("MORVANE/1 start " + QByteArray(kMaxLineBytes - 16, 'a'))
                                           << "too long";
        QTest::newRow("unknown verb") << QByteArray("MORVANE/1 jump") << "Unknown request 'jump'";
        QTest::newRow("verb in capitals") << QByteArray("MORVANE/1 START") << "Unknown request";
        QTest::newRow("no verb") << QByteArray("MORVANE/1") << "nothing to do";
        // A well-formed number other than 1 is named in the reason, while a missing, non-numeric
        // or overflowing one, as in the rows below, counts as another protocol.
        QTest::newRow("version 2") << QByteArray("MORVANE/2 start") << "version 2 is not supported";
        QTest::newRow("version 0") << QByteArray("MORVANE/0 status") << "version 0 is not supported";
        QTest::newRow("no version") << QByteArray("MORVANE/ status") << "not a Morvane";
        QTest::newRow("version not a number") << QByteArray("MORVANE/x status") << "not a Morvane";
        QTest::newRow("huge version") << QByteArray("MORVANE/99999999999999999999 status") << "not a Morvane";
        QTest::newRow("other protocol") << QByteArray("GET / HTTP/1.1") << "not a Morvane";
        // The explicit size is needed because the bytes start with NUL; measured as a C string the
        // line would be empty. The expected reason also shows that unprintable bytes are reported
        // ahead of the wrong protocol name.
        QTest::newRow("binary junk") << QByteArray("\x00\xff\x13\x37 \x80", 6) << "not printable";
        // Size 15 keeps the two letters after the NUL. Cut at the NUL, the line would end in "st"
        // and be tested as an unknown verb.
        QTest::newRow("NUL inside") << QByteArray("MORVANE/1 st\0op", 15) << "not printable";
        QTest::newRow("tab separator") << QByteArray("MORVANE/1\tstatus") << "not printable";
        QTest::newRow("carriage return") << QByteArray("MORVANE/1 status\r") << "not printable";
        QTest::newRow("two spaces") << QByteArray("MORVANE/1  status") << "empty field";
        QTest::newRow("trailing space") << QByteArray("MORVANE/1 status ") << "empty field";
        QTest::newRow("profile on stop") << QByteArray("MORVANE/1 stop Default") << "Too many fields";
        QTest::newRow("profile on status") << QByteArray("MORVANE/1 status Default") << "Too many fields";
        QTest::newRow("profile on report") << QByteArray("MORVANE/1 report Default") << "Too many fields";
        QTest::newRow("two profiles") << QByteArray("MORVANE/1 start a b") << "Too many fields";
        QTest::newRow("bad escape") << QByteArray("MORVANE/1 start %G1") << "not well encoded";
        QTest::newRow("cut escape") << QByteArray("MORVANE/1 start ab%4") << "not well encoded";
        QTest::newRow("raw reserved byte") << QByteArray("MORVANE/1 start a/b") << "not well encoded";
        // Both escapes are correct hex, but the bytes they give are not valid UTF-8, so the check
        // has to follow the decoding.
        QTest::newRow("not UTF-8") << QByteArray("MORVANE/1 start %FF%FE") << "not well encoded";
        QTest::newRow("escaped NUL") << QByteArray("MORVANE/1 start a%00b") << "not well encoded";
    }
    void malformed_requests_are_refused() {
        QFETCH(QByteArray, line);
        QFETCH(QString, reason);
        const auto parsed = parse_request(line);
        const auto* error = std::get_if<ParseError>(&parsed);
        // The line is shown percent-encoded on failure since many rows hold bytes that cannot be
        // printed.
        QVERIFY2(error, line.toPercentEncoding().constData());
        QVERIFY2(error->message.contains(reason, Qt::CaseInsensitive), qPrintable(error->message));
    }

    void requests_survive_the_round_trip_data() {
        QTest::addColumn<Verb>("verb");
        QTest::addColumn<QString>("profile");  // empty: none
        QTest::newRow("show") << Verb::show << QString();
        QTest::newRow("stop") << Verb::stop << QString();
        QTest::newRow("status") << Verb::status << QString();
        QTest::newRow("report") << Verb::report << QString();
        QTest::newRow("start") << Verb::start << QString();
        QTest::newRow("start plain name") << Verb::start << QStringLiteral("Default");
        QTest::newRow("toggle spaces and percent") << Verb::toggle << QStringLiteral("50 % faster");
        QTest::newRow("newline and markup") << Verb::start << QStringLiteral("<b>x</b>\nsecond line");
        QTest::newRow("non-ASCII") << Verb::start << QStringLiteral("Été 🎮 \u202eabc");
    }
    void requests_survive_the_round_trip() {
        QFETCH(Verb, verb);
        QFETCH(QString, profile);
        // An empty profile column becomes nullopt, so a request with a present but empty profile
        // name is not covered here.
        Request r{verb, profile.isEmpty() ? std::nullopt : std::optional<QString>(profile)};
        QByteArray line = format_request(r);
        QVERIFY(line.endsWith('\n'));
        // format_request ends the line with a newline, while parse_request expects it already
        // removed.
        line.chop(1);
        // The whole line must be printable ASCII, so a newline in a profile name has to travel as
        // an escape and cannot split the request in two. Where char is signed, bytes from 0x80 up
        // are negative and fail the first comparison.
        for (char c : line) QVERIFY2(c >= 0x20 && c < 0x7f, line.constData());
        const auto parsed = parse_request(line);
        // QFAIL returns from the test, so the std::get below is reached only when a Request is
        // held.
        if (const auto* e = std::get_if<ParseError>(&parsed)) QFAIL(qPrintable(e->message));
        const Request back = std::get<Request>(parsed);
        QCOMPARE(back.verb, verb);
        QCOMPARE(back.profile.has_value(), !profile.isEmpty());
        if (back.profile) QCOMPARE(*back.profile, profile);
    }

    void answers_survive_the_round_trip_and_junk_is_refused() {
        for (const Answer& a : {Answer{Result::ok, {}}, Answer{Result::ok, QStringLiteral("running Zeta 2")},
                                Answer{Result::refused, QStringLiteral("Keys list cannot be empty. Example: e, f1")},
                                Answer{Result::bad, QStringLiteral("Unknown profile: 'x\ny'")}}) {
            QByteArray line = format_answer(a);
            line.chop(1);
            const auto parsed = parse_answer(line);
            const auto* back = std::get_if<Answer>(&parsed);
            QVERIFY(back);
            QCOMPARE(int(back->result), int(a.result));
            QCOMPARE(back->text, a.text);
        }
        for (const QByteArray& junk : {QByteArray("MORVANE/1 maybe"), QByteArray("MORVANE/2 ok"),
                                       QByteArray("MORVANE/1 ok a b"), QByteArray("MORVANE/1 ok %zz"),
                                       QByteArray("\xff\xfe", 2), QByteArray()}) {
            QVERIFY2(std::holds_alternative<ParseError>(parse_answer(junk)), junk.toPercentEncoding().constData());
        }
    }

    // The server on a real socket: junk gets a "bad" answer and the
    // connection ends; a good request afterwards is still served.
    void server_answers_junk_and_goes_on() {
        const QString name = unique_name();
        // Counts the requests that reach the handler. It is declared before the server, whose
        // handler refers to it, and so outlives it.
        int served = 0;
        RemoteServer server(
            name, true,
            [&served](const Request& r, Reply reply) {
                ++served;
                reply({Result::ok, QStringLiteral("stopped ") + verb_name(r.verb)});
            },
            nullptr);
        QVERIFY2(server.listening(), qPrintable(server.error()));

        QCOMPARE(exchange(name, {"MORVANE/1 status\n"}), QByteArray("MORVANE/1 ok stopped%20status\n"));
        // No newline is sent, so the server must refuse on length alone. If it waited for the line
        // to end, exchange would give back nothing after its 3 s.
        const QByteArray too_long = exchange(name, {QByteArray(5000, 'x')});
        QVERIFY2(too_long.startsWith("MORVANE/1 bad "), too_long.constData());
        QVERIFY(too_long.contains("too%20long"));
        QVERIFY(exchange(name, {QByteArray("\x01\x02\xff junk\n", 10)}).startsWith("MORVANE/1 bad "));
        QVERIFY(exchange(name, {"MORVANE/7 status\n"}).startsWith("MORVANE/1 bad "));
        // Still 1 after the three refused lines: they were answered without the handler being
        // called.
        QCOMPARE(served, 1);
        QCOMPARE(exchange(name, {"MORVANE/1 stop\n"}), QByteArray("MORVANE/1 ok stopped%20stop\n"));
        QCOMPARE(served, 2);
    }

    // A request may reach the server in several reads: the line is the
    // pieces joined, however it is cut (the server has read each piece
    // before the next is sent), and a line too long in total is refused.
    void a_request_in_pieces_is_answered_data() {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<QByteArray>("answer");
        // The handler replies with "start Work 2", built from the decoded profile, and the answer
        // encodes it again, so both spaces appear as %20.
        const QByteArray named = "MORVANE/1 ok start%20Work%202\n";
        QTest::newRow("cut in the verb") << QList<QByteArray>{"MORVANE/1 sta", "rt Work%202\n"} << named;
        // The pieces join to "Work%202", which is "Work 2". Decoding each piece by itself would
        // meet the broken escape "%2".
        QTest::newRow("cut in an escape") << QList<QByteArray>{"MORVANE/1 start Work%2", "02\n"} << named;
        // The first piece already reads as a full request, but only the newline ends it, so the
        // server has to hold it until then.
        QTest::newRow("newline alone") << QList<QByteArray>{"MORVANE/1 start Work%202", "\n"} << named;
        QTest::newRow("three pieces") << QList<QByteArray>{"MORV", "ANE/1 start ", "Work%202\n"} << named;
        QTest::newRow("no profile") << QList<QByteArray>{"MORVANE/1 st", "op\n"} << QByteArray("MORVANE/1 ok stop\n");
        QTest::newRow("too long in total")
            << QList<QByteArray>{"MORVANE/1 start " + QByteArray(600, 'a'), QByteArray(600, 'a') + "\n"}
            << QByteArray("MORVANE/1 bad The%20request%20is%20too%20long.\n");
    }
    void a_request_in_pieces_is_answered() {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QByteArray, answer);
        const QString name = unique_name();
        RemoteServer server(
            name, true,
            [](const Request& r, Reply reply) {
                reply({Result::ok, verb_name(r.verb) + (r.profile ? u' ' + *r.profile : QString())});
            },
            nullptr);
        QVERIFY2(server.listening(), qPrintable(server.error()));
        // The pause of 200 ms falls between pieces only, so a row with three pieces waits twice.
        QCOMPARE(exchange(name, pieces, 200), answer);
    }

    void client_reports_a_server_that_does_not_answer() {
        const QString name = unique_name();
        RemoteServer server(name, true, [](const Request&, Reply) {}, nullptr);  // never answers
        QVERIFY(server.listening());
        QElapsedTimer t;
        t.start();
        // The client blocks this thread, so the server cannot even read: the
        // same as a window frozen in a long TEST hold.
        const ClientOutcome out = send_request(name, {Verb::status, {}}, 1000, 300);
        // The connection itself succeeds, because the system queues it for a listening socket even
        // while the server's thread is busy. That is what sets this outcome apart from
        // unreachable.
        QCOMPARE(int(out.kind), int(ClientOutcome::Kind::no_answer));
        QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));

        // A fresh name that nothing listens on, so the client must report that there is no server
        // and not that one is silent.
        const ClientOutcome none = send_request(unique_name(), {Verb::status, {}}, 300, 300);
        QCOMPARE(int(none.kind), int(ClientOutcome::Kind::unreachable));
    }
};

// Creates a QCoreApplication, which the sockets' event handling needs, and no GUI application, so
// the test runs without a display.
QTEST_GUILESS_MAIN(ProtocolTest)

#include "protocol_test.moc"
