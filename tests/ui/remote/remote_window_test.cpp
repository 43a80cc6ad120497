// Requests from the command line carried out by the real window, with the
// recording keyboard: each does what its button does, answers at once (also
// when START's failure boxes are still open), and writes its log line.

#include "support/fake_keyboard.hpp"
#include "support/log_lines.hpp"
#include "support/modal.hpp"
#include "support/settings_file.hpp"
#include "support/app_window.hpp"
#include "app/remote_control.hpp"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include <memory>

using namespace morvane;
using namespace morvane::testing;
using ordered_json = nlohmann::ordered_json;

namespace {

const QString kEmptyKeys = QStringLiteral("Keys list cannot be empty. Example: e, space, f1");
const QString kOrigin = QStringLiteral("command line");

ordered_json profile(const char* name, std::vector<std::string> keys) {
    return ordered_json{{"name", name},         {"keys", keys},           {"stop_key", "f12"},
                        {"key_mode", "press"},  {"hold_duration_ms", 300}, {"hold_jitter_pct", 0},
                        {"interval_mode", "fixed"}, {"interval_fixed", 60}, {"interval_min", 10},
                        {"interval_max", 18},   {"smart_base", 13},       {"smart_jitter_pct", 12},
                        {"auto_start", false}};
}

struct Answered {
    bool given = false;
    remote::Answer answer;
    qsizetype boxes_closed_before = -1;  // how many boxes the user had closed when it came
};

class Session {
public:
    TempAppData appdata;
    std::shared_ptr<FakeKeyboard> keyboard = std::make_shared<FakeKeyboard>();
    std::unique_ptr<AppUI> w;
    // Every box is answered with its OK (or No) soon after it shows.
    ModalRobot boxes{nullptr, ModalRobot::Watch::MessageBoxesOnly};

    explicit Session(const ordered_json& doc) {
        appdata.put_file(doc.dump(2));
        boxes.otherwise(ModalRobot::dismiss());
        w = std::make_unique<AppUI>(KeyboardFacility{keyboard, {}});
        w->show();
        QTest::qWait(50);
    }
    ~Session() {
        w->controller().stop();
        for (int i = 0; i < 300 && w->controller().running(); ++i) QTest::qWait(10);
    }

    QStringList box_titles() const {
        QStringList out;
        for (const auto& b : boxes.seen) out << b.title;
        return out;
    }
    QByteArray settings_bytes() const { return morvane::testing::settings_bytes(appdata); }
    QString log() {
        flush_log();
        return w->log_panel().widgets().log_text->toPlainText();
    }

    Answered ask(remote::Verb verb, std::optional<QString> profile = {}) {
        auto got = std::make_shared<Answered>();
        carry_out(*w, {verb, profile}, kOrigin, [this, got](const remote::Answer& a) {
            if (got->given) return;
            got->given = true;
            got->answer = a;
            got->boxes_closed_before = qsizetype(boxes.seen.size());
        });
        return *got;
    }
};

}  // namespace

class RemoteWindowTest : public QObject {
    Q_OBJECT

private slots:
    void start_status_toggle_and_stop_follow_the_buttons() {
        Session s(ordered_json{{"active", "Default"}, {"profiles", {{"Default", profile("Default", {"a"})}}}});

        Answered a = s.ask(remote::Verb::status);
        QCOMPARE(a.answer.text, QStringLiteral("stopped Default"));

        a = s.ask(remote::Verb::start);
        QVERIFY(a.given);
        QCOMPARE(int(a.answer.result), int(remote::Result::ok));
        QVERIFY(s.w->controller().running());
        QTRY_VERIFY(s.log().contains("=== Automation Started ==="));
        const QString log = s.log();
        QVERIFY(log.contains("Remote start (command line)"));
        // START's own lines follow the remote line.
        QVERIFY(log.indexOf("Remote start (command line)") < log.indexOf("Profile 'Default' saved"));
        QVERIFY(log.indexOf("Profile 'Default' saved") < log.indexOf("Settings applied:"));

        a = s.ask(remote::Verb::status);
        QCOMPARE(a.answer.text, QStringLiteral("running Default"));
        QVERIFY(s.log().contains("Remote status (command line)"));

        // START's refusal while running, with its summary and warning.
        a = s.ask(remote::Verb::start);
        QCOMPARE(int(a.answer.result), int(remote::Result::refused));
        QCOMPARE(a.answer.text, QStringLiteral("Engine already running"));
        QTRY_VERIFY(s.log().contains("Engine already running"));

        a = s.ask(remote::Verb::toggle);
        QCOMPARE(int(a.answer.result), int(remote::Result::ok));
        QTRY_VERIFY_WITH_TIMEOUT(!s.w->controller().running(), 3000);
        QTRY_VERIFY(s.log().contains("=== Automation Stopped ==="));
        QTRY_VERIFY(s.log().contains("Engine stopped"));
        QTest::qWait(50);
        QCOMPARE(s.ask(remote::Verb::status).answer.text, QStringLiteral("stopped Default"));

        // Stop with nothing running: nothing happens, and the next toggle starts.
        const QString before = s.log();
        a = s.ask(remote::Verb::stop);
        QCOMPARE(int(a.answer.result), int(remote::Result::ok));
        QCOMPARE(s.log(), before + "Remote stop (command line)\n");
        a = s.ask(remote::Verb::toggle);
        QCOMPARE(int(a.answer.result), int(remote::Result::ok));
        QVERIFY(s.w->controller().running());
        QVERIFY(s.box_titles().isEmpty());
    }

    void an_unknown_profile_changes_nothing() {
        Session s(ordered_json{{"active", "Default"}, {"profiles", {{"Default", profile("Default", {"a"})}}}});
        s.w->controller().form().keys.set("typed, not saved");
        const QByteArray file = s.settings_bytes();
        const QString log = s.log();
        for (remote::Verb v : {remote::Verb::start, remote::Verb::toggle}) {
            const Answered a = s.ask(v, QStringLiteral("Nope"));
            QCOMPARE(int(a.answer.result), int(remote::Result::bad));
            QCOMPARE(a.answer.text, QStringLiteral("Unknown profile: 'Nope'"));
        }
        QVERIFY(!s.w->controller().running());
        QCOMPARE(s.settings_bytes(), file);
        QCOMPARE(s.log(), log);
        QCOMPARE(s.w->form().widgets().keys_entry->text(), QStringLiteral("typed, not saved"));
    }

    void a_named_profile_is_picked_first_dropping_edits() {
        Session s(ordered_json{{"active", "Default"},
                               {"profiles", {{"Default", profile("Default", {"a"})}, {"Fast", profile("Fast", {"f", "g"})}}}});
        s.w->controller().form().keys.set("zzz");  // an unsaved edit of Default
        const Answered a = s.ask(remote::Verb::start, QStringLiteral("Fast"));
        QCOMPARE(int(a.answer.result), int(remote::Result::ok));
        // The run goes with Fast's keys.
        QVERIFY(s.log().contains("  • Keys: f, g\n"));
        QCOMPARE(s.w->form().widgets().keys_entry->text(), QStringLiteral("f, g"));
        QCOMPARE(s.ask(remote::Verb::status).answer.text, QStringLiteral("running Fast"));
        const auto doc = ordered_json::parse(s.settings_bytes().toStdString());
        QCOMPARE(doc["active"], "Fast");
        QCOMPARE(doc["profiles"]["Default"]["keys"], (std::vector<std::string>{"a"}));
        QVERIFY(s.log().contains("Active profile changed to 'Fast'"));
    }

    void empty_keys_are_refused_with_starts_message_before_its_boxes_close() {
        Session s(ordered_json{{"active", "Default"}, {"profiles", {{"Default", profile("Default", {"a"})}}}});
        s.w->controller().form().keys.set("  ");
        const QByteArray file = s.settings_bytes();
        const Answered a = s.ask(remote::Verb::start);
        QVERIFY(a.given);
        QCOMPARE(a.answer.text, kEmptyKeys);
        QCOMPARE(int(a.answer.result), int(remote::Result::refused));
        QCOMPARE(a.boxes_closed_before, 0);  // answered without waiting for the user
        QVERIFY(!s.w->controller().running());
        // The window still shows and logs what START does.
        QCOMPARE(s.box_titles(), (QStringList{"Save failed", "Start failed"}));
        QVERIFY(s.log().contains("Start failed: " + kEmptyKeys));
        QCOMPARE(s.settings_bytes(), file);
    }

    // A save that fails for the file's sake (not the form's) refuses the
    // start with the save's reason, before its box closes, and nothing runs.
    void a_failed_save_refuses_the_start_with_its_reason() {
        Session s(ordered_json{{"active", "Default"}, {"profiles", {{"Default", profile("Default", {"a"})}}}});
        // A plain file where the settings folder was: no write can succeed,
        // whoever runs the test.
        const QString dir = QString::fromStdString(s.appdata.folder().string());
        QVERIFY(QDir().rename(dir, dir + ".moved"));
        {
            QFile blocker(dir);
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        const Answered a = s.ask(remote::Verb::start);
        QVERIFY(a.given);
        QCOMPARE(int(a.answer.result), int(remote::Result::refused));
        QVERIFY2(a.answer.text.startsWith("Save failed: ") && a.answer.text.contains("profiles.json"),
                 qPrintable(a.answer.text));
        QCOMPARE(a.boxes_closed_before, 0);
        QCOMPARE(s.box_titles(), (QStringList{"Save failed"}));
        QVERIFY(!s.w->controller().running());
        QVERIFY(!s.log().contains("Settings applied:"));
        QFile::remove(dir);
        QVERIFY(QDir().rename(dir + ".moved", dir));
    }

    // The status as one JSON object: what runs, its counts and where keys go.
    void report_gives_the_status_as_json() {
        Session s(ordered_json{{"active", "Default"}, {"profiles", {{"Default", profile("Default", {"a"})}}}});
        const auto report = [&s] {
            const Answered a = s.ask(remote::Verb::report);
            [&] { QCOMPARE(int(a.answer.result), int(remote::Result::ok)); }();
            return ordered_json::parse(a.answer.text.toStdString());
        };
        ordered_json j = report();
        QCOMPARE(QString::fromStdString(j.dump()),
                 QStringLiteral(R"({"state":"stopped","profile":"Default","presses":0,"not_delivered":0,)"
                                R"("runtime_seconds":0,"way_in":"fake","reaches":"all"})"));
        s.keyboard->set_undeliverable("no X11 window has the keyboard focus");
        s.w->form().widgets().fixed_entry->setText("1");
        QCOMPARE(int(s.ask(remote::Verb::start).answer.result), int(remote::Result::ok));
        QTRY_VERIFY_WITH_TIMEOUT(report()["not_delivered"] == 2, 10000);
        j = report();
        QCOMPARE(j["state"], "running");
        QCOMPARE(j["presses"], 0);
        QCOMPARE(j["reaches"], "x11-only");
        QCOMPARE(s.w->header().widgets().reach_label->text(), QStringLiteral("Keys reach X11 windows only"));
        // Status bars ask often: no log line for it.
        QVERIFY(!s.log().contains("Remote report"));
    }

    // TEST holds its key on a worker: meanwhile the window runs its event
    // loop with the inputs locked, and a command-line status request that
    // comes over the socket is answered; then the hold is logged and the
    // inputs unlock.
    void a_status_request_is_answered_during_a_test_hold() {
        Session s(ordered_json{{"active", "Default"}, {"profiles", {{"Default", profile("Default", {"a"})}}}});
        const QString name = QStringLiteral("morvane-remote-window-test-%1").arg(QCoreApplication::applicationPid());
        RemoteServer server(
            name, true, [&s](const remote::Request& r, Reply reply) { carry_out(*s.w, r, kOrigin, reply); }, nullptr);
        QVERIFY2(server.listening(), qPrintable(server.error()));
        FormVars& form = s.w->controller().form();
        form.key_mode.set("hold");
        form.hold_duration_ms.set("8000");  // far longer than any answer takes
        form.hold_jitter_pct.set("0");
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
        ticker.start(20);

        QTest::mouseClick(s.w->controls().widgets().test_btn, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(s.keyboard->held().count("a") == 1, 5000);
        QVERIFY(s.w->controller().inputs_locked());
        QVERIFY(!s.w->form().widgets().keys_entry->isEnabled());
        QVERIFY(!s.w->profiles().widgets().save_profile_btn->isEnabled());
        const int ticks_before = ticks;

        // `morvane --status` on a thread of its own, as another process asks.
        ClientOutcome out;
        std::atomic<bool> answered{false};
        std::thread client([&] {
            out = send_request(name, {remote::Verb::status, {}}, 5000, 5000);
            answered = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(answered.load(), 7000);
        client.join();
        QCOMPARE(int(out.kind), int(ClientOutcome::Kind::answered));
        QCOMPARE(out.answer.text, QStringLiteral("stopped Default"));
        // Still within the hold, and the timer kept firing.
        QCOMPARE(s.keyboard->held().count("a"), size_t(1));
        QVERIFY2(ticks > ticks_before, qPrintable(QString::number(ticks)));
        QVERIFY(!s.log().contains("Test held 'a'"));

        QTRY_VERIFY_WITH_TIMEOUT(s.log().contains("Test held 'a'\n"), 20000);
        QVERIFY(s.keyboard->held().empty());
        QVERIFY(!s.w->controller().inputs_locked());
        QVERIFY(s.w->form().widgets().keys_entry->isEnabled());
        QVERIFY(s.w->profiles().widgets().save_profile_btn->isEnabled());
        QVERIFY(s.box_titles().isEmpty());
    }

    void a_start_while_a_dialog_waits_is_refused() {
        Session s(ordered_json{{"active", "Default"}, {"profiles", {{"Default", profile("Default", {"a"})}}}});
        std::optional<Answered> inside;
        QString status_inside;
        // The requests come while the question is the open modal; then it
        // is dismissed.
        s.boxes.then([&](QWidget* box) {
            inside = s.ask(remote::Verb::start);
            status_inside = s.ask(remote::Verb::status).answer.text;
            ModalRobot::dismiss()(box);
        });
        QMessageBox::question(s.w.get(), "Delete profile", "Delete 'x'?", QMessageBox::Yes | QMessageBox::No);
        // show and status still work there
        QCOMPARE(status_inside, QStringLiteral("stopped Default"));
        QVERIFY(inside && inside->given);
        QCOMPARE(int(inside->answer.result), int(remote::Result::refused));
        QVERIFY(inside->answer.text.contains("waiting for an answer"));
        QVERIFY(!s.w->controller().running());
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    RemoteWindowTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "remote_window_test.moc"
