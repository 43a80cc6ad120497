// The controls card on the real window, driven like a user would, with the
// recording fake keyboard in place of the system's.

#include "support/fake_keyboard.hpp"
#include "support/log_lines.hpp"
#include "support/modal.hpp"
#include "support/paths.hpp"
#include "support/settings_file.hpp"
#include "support/app_window.hpp"
#include "ui/window/resources.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

using morvane::AppUI;
using morvane::KeyboardFacility;
using morvane::RunStatus;
using namespace morvane::testing;
using ordered_json = nlohmann::ordered_json;

namespace {

// The tests compare this text exactly: as the text of a message box, behind "Save failed: " and
// "Start failed: " in the log, and behind "Test failed: " for TEST. A new wording in the
// application has to be made here too.
const QString kEmptyKeys = QStringLiteral("Keys list cannot be empty. Example: e, space, f1");
const QString kEmptyStop = QStringLiteral("Stop key cannot be empty. Example: f12");

// The colour each log level is written in.
QColor level_colour(const QString& level) {
    // Built once, at the first call. The lookup below uses at(), which throws for a level not
    // listed, so a misspelt level in a data row cannot pass as some default colour.
    static const std::map<QString, QColor> colours{{"info", QColor("#b0b2b8")},
                                                   {"success", QColor("#1f8b4c")},
                                                   {"warning", QColor("#f39c12")},
                                                   {"error", QColor("#e74c3c")},
                                                   {"highlight", QColor("#ff2d3a")}};
    return colours.at(level);
}

// A keyboard that says how keys go out, as the Wayland ones do.
class NoticeKeyboard : public FakeKeyboard {
public:
    // The three answers are fixed here and set apart from each other, so that a data row can
    // combine them freely; key events are still recorded by the base class.
    NoticeKeyboard(std::string notice, bool warns, bool global) : _notice(std::move(notice)), _warns(warns), _global(global) {}
    std::string notice() const override { return _notice; }
    bool notice_warns() const override { return _warns; }
    bool key_state_global() const override { return _global; }

private:
    std::string _notice;
    bool _warns, _global;
};

// One window with its own settings folder and keyboard.
class Session {
public:
    // Shared with the window, so the test can read the recorded events, refuse key names or hold a
    // key down while the window uses the same keyboard.
    std::shared_ptr<FakeKeyboard> keyboard = std::make_shared<FakeKeyboard>();
    std::unique_ptr<AppUI> w;

    Session() { QVERIFY(_appdata.ok()); }
    ~Session() {
        if (!w) return;
        w->controller().stop();
        // Waits at most 300 times 10 ms, about 3 s, for the run to end. qWait runs the event loop
        // meanwhile, so steps the worker has posted to the window still get done.
        for (int i = 0; i < 300 && w->controller().running(); ++i) QTest::qWait(10);
        // The window goes first, by hand: _appdata is declared after w and would otherwise be
        // destroyed before it, taking the settings folder away from a window that still exists.
        w.reset();
    }

    QString settings_path() const { return qpath(_appdata.file()); }

    // Called before open(), so that the window finds the document when it starts.
    void write_settings(const ordered_json& doc) { _appdata.put_file(doc.dump(2)); }

    // The name must be qualified: inside the class the plain name finds this member, which takes
    // no argument, and hides the support function.
    QByteArray settings_bytes() const { return morvane::testing::settings_bytes(_appdata); }

    ordered_json settings() const { return settings_document(_appdata); }

    // Without a keyboard the window gets a null pointer and a reason in its place, which is the
    // case start_without_keyboard() needs.
    void open(bool with_keyboard = true) {
        open_with(with_keyboard ? KeyboardFacility{keyboard, ""}
                                : KeyboardFacility{nullptr, "no keyboard in this test"});
    }
    void open_with(KeyboardFacility kb) {
        w = std::make_unique<AppUI>(kb);
        w->show();
        // Running the event loop here gets these lines into the log before a test counts or
        // indexes them: auto_start() takes the number of lines as its baseline, and
        // keyboard_notices() expects its notice at index 2.
        QTest::qWait(50);  // the posted start notices
    }

    // Types into an entry the way a user does: select all, then type.
    void type(QLineEdit* entry, const QString& text) {
        entry->setFocus();
        entry->selectAll();
        // Typing alone would replace the selection, but an empty text sends no key at all and
        // would leave the old one standing. The explicit Backspace makes type(entry, "") empty the
        // field.
        QTest::keyClick(entry, Qt::Key_Backspace);
        QTest::keyClicks(entry, text);
        // Catches a field that drops or changes characters as they are typed. A failed check
        // returns only from this helper; it marks the test as failed, and the caller goes on.
        QCOMPARE(entry->text(), text);
    }

    // The log's lines that hold text.
    std::vector<LogLine> lines() const {
        // Read from the log widget anew at each call, so a QTRY check built on it sees lines as
        // they arrive. Empty lines are left out, and every index in these tests counts only lines
        // with text.
        std::vector<LogLine> out;
        for (auto& l : log_lines(w->log_panel().widgets().log_text))
            if (!l.text.isEmpty()) out.push_back(std::move(l));
        return out;
    }
    QStringList texts() const {
        QStringList out;
        for (const auto& l : lines()) out << l.text;
        return out;
    }
    // Matches a whole line and gives -1 when there is none. A check such as "a < index_of(b)" with
    // a at 0 or more therefore also fails when b is missing; the reverse order needs a separate
    // check that the earlier line exists.
    int index_of(const QString& text, int from = 0) const { return texts().indexOf(text, from); }
    // For lines that begin with the time of day, which a test cannot know: "] Engine started"
    // matches "[12:34:56] Engine started". Each match adds true, that is 1.
    int count_ending(const QString& suffix) const {
        int n = 0;
        for (const auto& t : texts()) n += t.endsWith(suffix);
        return n;
    }
    // Text and colour must meet in the same line; the same text in another colour does not count.
    bool has(const QString& text, const QString& level) const {
        for (const auto& l : lines())
            if (l.text == text && l.colour() == level_colour(level)) return true;
        return false;
    }

    // Waits until the controller's status and the label on the window agree, since the label
    // changes only when the GUI thread runs the posted step. The default of 5000 ms makes 500
    // polls of 10 ms. A timeout gives false and fails nothing by itself, so callers wrap the call
    // in QVERIFY.
    bool wait_status(RunStatus status, int ms = 5000) {
        const QString shown = QString::fromLatin1(morvane::to_text(status));
        for (int i = 0; i < ms / 10; ++i) {
            if (w->controller().status() == status && w->header().widgets().status_label->text() == shown) return true;
            QTest::qWait(10);
        }
        return false;
    }

private:
    TempAppData _appdata;
};

// A complete profile with a fixed interval, counted in seconds. The first key comes one interval
// after the start, so tests that wait for a key pass 1, and tests that want no key from the run
// leave a long one. The hold jitter is 0 to keep hold times exact. Optional fields such as
// max_presses and start_key are added by the tests that need them.
ordered_json profile_json(const std::string& name, std::vector<std::string> keys, bool auto_start,
                          std::int64_t interval = 13) {
    return ordered_json{{"name", name},
                        {"keys", keys},
                        {"stop_key", "f12"},
                        {"key_mode", "press"},
                        {"hold_duration_ms", 300},
                        {"hold_jitter_pct", 0},
                        {"interval_mode", "fixed"},
                        {"interval_fixed", interval},
                        {"interval_min", 10},
                        {"interval_max", 18},
                        {"smart_base", 13},
                        {"smart_jitter_pct", 12},
                        {"auto_start", auto_start}};
}

// Makes the given profile the active one beside a stored "Default". A profile that is itself named
// "Default" replaces the one written just before it, because the second assignment goes to the
// same key; the document then holds one profile, not two.
ordered_json settings_doc(const ordered_json& profile) {
    ordered_json doc;
    doc["active"] = profile["name"];
    doc["profiles"] = ordered_json::object();
    doc["profiles"]["Default"] = profile_json("Default", {"e"}, false);
    doc["profiles"][profile["name"].get<std::string>()] = profile;
    return doc;
}

// grab() renders the widget itself, so another window lying over it does not change the result.
// The position is counted in the grabbed image from its top left corner.
QColor pixel(QWidget* widget, int x, int y) { return widget->grab().toImage().pixelColor(x, y); }

}  // namespace

// Qt Test runs each private slot as a test, in the order declared here; a slot ending in _data
// fills the table for the slot it is named after, which then runs once per row. Tests that need a
// window build their own Session, so no row inherits settings, log lines or key events from the
// one before.
class ControlsTest : public QObject {
    Q_OBJECT

private slots:
    void runtime_text_data();
    void runtime_text();
    void start_with_invalid_form_data();
    void start_with_invalid_form();
    void start_when_settings_cannot_be_written();
    void start_without_keyboard();
    void settings_summary_data();
    void settings_summary();
    void first_key_wait_data();
    void first_key_wait();
    void keyboard_notices_data();
    void keyboard_notices();
    void second_start_before_running();
    void test_button_data();
    void test_button();
    void run_follows_reported_status();
    void tools_work_during_a_run();
    void reports_from_worker_are_posted();
    void run_limit_ends_the_run();
    void start_key_starts_and_stops();
    void auto_start_data();
    void auto_start();
    void license_data();
    void license();
};

void ControlsTest::runtime_text_data() {
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << "0:00:00";
    QTest::newRow("seconds") << qint64(5) << "0:00:05";
    QTest::newRow("one hour") << qint64(3600) << "1:00:00";
    QTest::newRow("last second of a day") << qint64(86399) << "23:59:59";
    QTest::newRow("one day") << qint64(86400) << "1 day, 0:00:00";
    // 90061 = 86400 + 3600 + 60 + 1, so each unit shows up once.
    QTest::newRow("day and more") << qint64(90061) << "1 day, 1:01:01";
    QTest::newRow("two days") << qint64(172800) << "2 days, 0:00:00";
    // Days are rounded down, not towards zero, so that the time of day is never negative: -5 s is
    // day -1 plus 86395 s, which reads 23:59:55.
    QTest::newRow("clock set back") << qint64(-5) << "-1 day, 23:59:55";
    QTest::newRow("minus one day") << qint64(-86400) << "-1 day, 0:00:00";
    QTest::newRow("minus a day and a second") << qint64(-86401) << "-2 days, 23:59:59";
    // 9223372036854775807 s is 106751991167300 full days and 55807 s, and 55807 s is 15:30:07.
    QTest::newRow("largest") << std::numeric_limits<qint64>::max() << "106751991167300 days, 15:30:07";
    // Rounded down again: day -106751991167301 plus 30592 s, which is 8:29:52. The smallest value
    // has no positive counterpart in 64 bits, so a computation that first dropped the sign would
    // overflow on this row.
    QTest::newRow("smallest") << std::numeric_limits<qint64>::min() << "-106751991167301 days, 8:29:52";
}

void ControlsTest::runtime_text() {
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    QCOMPARE(morvane::runtime_text(seconds), text);
}

void ControlsTest::start_with_invalid_form_data() {
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("stop");
    QTest::addColumn<QString>("message");
    QTest::newRow("empty key field") << "" << "f12" << kEmptyKeys;
    // Splitting at the commas leaves nothing but blanks here, which has to count as no key at all
    // and give the same message as an empty field.
    QTest::newRow("only commas") << " , ," << "f12" << kEmptyKeys;
    // The key list is valid in this row, so the message can only come from the stop key.
    QTest::newRow("blank stop key") << "q" << "   " << kEmptyStop;
}

void ControlsTest::start_with_invalid_form() {
    QFETCH(QString, keys);
    QFETCH(QString, stop);
    QFETCH(QString, message);
    Session s;
    // A stored key list and stop key that a wrongful save would overwrite.
    s.write_settings(settings_doc(profile_json("Default", {"q"}, false, 1)));
    s.open();
    const QByteArray before = s.settings_bytes();
    // Set up before the click, because a message box may open while the click is still being
    // handled. Each box is answered with OK and kept in `seen` in the order it came.
    ModalRobot boxes(nullptr, ModalRobot::Watch::MessageBoxesOnly);
    boxes.otherwise(ModalRobot::finish(QMessageBox::Ok));

    s.type(s.w->form().widgets().keys_entry, keys);
    s.type(s.w->form().widgets().stop_entry, stop);
    QTest::mouseClick(s.w->controls().widgets().start_btn, Qt::LeftButton);
    QTRY_VERIFY(s.index_of("Start failed: " + message) >= 0);
    QTest::qWait(200);  // a status report, had the engine started, would be in by now

    // One bad field is reported twice: the save before the start refuses it first, then the
    // engine's start does. The order of the boxes and of the log lines below is part of what is
    // checked.
    QCOMPARE(boxes.seen.size(), size_t(2));
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Save failed"));
    QCOMPARE(boxes.seen[0].text, message);
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
    QCOMPARE(boxes.seen[1].title, QStringLiteral("Start failed"));
    QCOMPARE(boxes.seen[1].text, message);
    QCOMPARE(boxes.seen[1].icon, QMessageBox::Critical);
    const int save_line = s.index_of("Save failed: " + message);
    QVERIFY(save_line >= 0);
    QVERIFY(save_line < s.index_of("Start failed: " + message));
    QVERIFY(s.has("Save failed: " + message, "error"));
    QVERIFY(s.has("Start failed: " + message, "error"));
    // A form that is refused gets no summary. Compare start_without_keyboard(), where the form is
    // valid and the summary is logged before the engine refuses.
    QCOMPARE(s.index_of("Settings applied:"), -1);

    // Compared byte by byte: neither the bad entry nor a rewrite with the same content may reach
    // the file.
    QCOMPARE(s.settings_bytes(), before);
    QVERIFY(!s.w->controller().running());
    QVERIFY(s.w->controller().status() == RunStatus::stopped);
    // The middle of the dot, in its colour for a stopped run.
    QCOMPARE(pixel(s.w->header().widgets().status_dot, 6, 6), QColor("#b0b2b8"));
    QVERIFY(s.w->controls().widgets().start_btn->isEnabled());
    QVERIFY(!s.w->controls().widgets().stop_btn->isEnabled());
    QVERIFY(s.keyboard->events().empty());

    // The window stays usable: with the field put right, START runs.
    s.type(s.w->form().widgets().keys_entry, "q");
    s.type(s.w->form().widgets().stop_entry, "f12");
    QTest::mouseClick(s.w->controls().widgets().start_btn, Qt::LeftButton);
    QVERIFY(s.wait_status(RunStatus::running));
    // Still the two boxes from the first attempt, so the corrected start raised none.
    QCOMPARE(boxes.seen.size(), size_t(2));
}

// A failed save is reported but does not keep the run from starting, unlike an invalid form: the
// engine works from the form and does not need the file.
void ControlsTest::start_when_settings_cannot_be_written() {
    Session s;
    s.open();
    ModalRobot boxes(nullptr, ModalRobot::Watch::MessageBoxesOnly);
    boxes.otherwise(ModalRobot::finish(QMessageBox::Ok));
    // A plain file where the settings folder was: no write can succeed,
    // whoever runs the test.
    const QString dir = QFileInfo(s.settings_path()).absolutePath();
    // The folder has to move away first, since a file can only take its name once that name is
    // free.
    QVERIFY(QDir().rename(dir, dir + ".moved"));
    {
        // Opening for writing creates the file, and the end of the block closes it; an empty file
        // is enough to block the path.
        QFile blocker(dir);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }

    s.type(s.w->form().widgets().keys_entry, "a");
    QTest::mouseClick(s.w->controls().widgets().start_btn, Qt::LeftButton);
    QVERIFY(s.wait_status(RunStatus::running));

    QCOMPARE(boxes.seen.size(), size_t(1));
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Save failed"));
    // Only the file's name is looked for, as the rest of the reason may depend on the system. The
    // log line below is then compared with the text the box really showed.
    QVERIFY2(boxes.seen[0].text.contains("profiles.json"), qPrintable(boxes.seen[0].text));
    const int save_line = s.index_of("Save failed: " + boxes.seen[0].text);
    QVERIFY(save_line >= 0);
    QVERIFY(save_line < s.index_of("Settings applied:"));
    QVERIFY(s.index_of("  • Keys: a") > s.index_of("Settings applied:"));
    QVERIFY(s.w->controller().running());
    QVERIFY(!s.w->controls().widgets().start_btn->isEnabled());
}

void ControlsTest::start_without_keyboard() {
    Session s;
    s.open(/*with_keyboard=*/false);
    ModalRobot boxes(nullptr, ModalRobot::Watch::MessageBoxesOnly);
    boxes.otherwise(ModalRobot::finish(QMessageBox::Ok));

    s.type(s.w->form().widgets().keys_entry, "x, y");
    QTest::mouseClick(s.w->controls().widgets().start_btn, Qt::LeftButton);
    QTRY_COMPARE(boxes.seen.size(), size_t(1));
    // Time for a late second box or log line to arrive, so that the counts and order checked below
    // are final.
    QTest::qWait(100);

    // Saved first, the summary next, then the engine's refusal.
    const auto saved = s.settings()["profiles"]["Default"]["keys"];
    // The one text "x, y" is stored as two separate names without the blank.
    QCOMPARE(saved, ordered_json::array({"x", "y"}));
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Start failed"));
    const QString reason = boxes.seen[0].text;
    QVERIFY(!reason.isEmpty());
    const int summary = s.index_of("Settings applied:");
    QVERIFY(summary > s.index_of("Profile 'Default' saved"));
    // Needed beside the check above, which would also hold if the line were missing, since its
    // index would then be -1.
    QVERIFY(s.index_of("Profile 'Default' saved") >= 0);
    QVERIFY(s.index_of("Start failed: " + reason) > summary);
    QVERIFY(s.has("Start failed: " + reason, "error"));
    QVERIFY(!s.w->controller().running());
    QVERIFY(s.w->controller().status() == RunStatus::stopped);
    QVERIFY(s.w->controls().widgets().start_btn->isEnabled());
    QVERIFY(s.w->form().widgets().keys_entry->isEnabled());

    // TEST without a keyboard only logs.
    QTest::mouseClick(s.w->controls().widgets().test_btn, Qt::LeftButton);
    // The empty list is ruled out first because last() may not be called on one; QTRY evaluates
    // the whole condition again at each poll.
    QTRY_VERIFY(!s.texts().isEmpty() && s.texts().last().startsWith("Test failed: "));
    QCOMPARE(boxes.seen.size(), size_t(1));
}

void ControlsTest::settings_summary_data() {
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("stop");
    QTest::addColumn<QString>("key_mode");
    QTest::addColumn<QString>("interval_mode");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QStringList>("levels");
    // The keys are trimmed and put in lower case (" A , Space" becomes "a, space") while the stop
    // key is shown in capitals. Each entry in the second list is the level of the line at the same
    // place in the first. The stop line must stay at index 2, where settings_summary() reads it
    // again.
    QTest::newRow("press") << " A , Space" << "f12" << "press" << "fixed"
                           << QStringList{"Settings applied:", "  • Keys: a, space", "  • Stop: F12",
                                          "  • Key mode: press", "  • Interval mode: fixed", "  • First key in 13 s"}
                           << QStringList{"highlight", "info", "warning", "info", "info", "info"};
    // Hold mode adds its own line, so seven lines are expected in place of six. 300 ms and 0% come
    // from the form's defaults, as this test writes no settings file.
    QTest::newRow("hold") << "e" << "Pause" << "hold" << "random"
                          << QStringList{"Settings applied:", "  • Keys: e", "  • Stop: PAUSE",
                                         "  • Key mode: hold", "  • Hold: 300ms ± 0%", "  • Interval mode: random",
                                         "  • First key in 10–18 s"}
                          << QStringList{"highlight", "info", "warning", "info", "info", "info", "info"};
    // A name nobody knows is named once, before the first cycle.
    QTest::newRow("unknown key") << "e, foo, ctrl+e" << "f12" << "press" << "fixed"
                                 << QStringList{"Settings applied:", "  • Keys: e, foo, ctrl+e", "  • Stop: F12",
                                                "  • Key mode: press", "  • Interval mode: fixed",
                                                "  • First key in 13 s",
                                                "Cannot be pressed here: 'foo' (Unknown key name: 'foo')"}
                                 << QStringList{"highlight", "info", "warning", "info", "info", "info", "warning"};
    // A letter whose capital differs from its title case, and one whose
    // capital is two characters: the summary and the engine agree.
    QTest::newRow("dz caron") << "e" << "\u01C6" << "press" << "fixed"
                              << QStringList{"Settings applied:", "  • Keys: e", "  • Stop: \u01C4",
                                             "  • Key mode: press", "  • Interval mode: fixed", "  • First key in 13 s"}
                              << QStringList{"highlight", "info", "warning", "info", "info", "info"};
    // One character goes in and two come out, U+02BC and N, so the shown name is longer than the
    // key entered.
    QTest::newRow("n apostrophe") << "e" << "\u0149" << "press" << "fixed"
                                  << QStringList{"Settings applied:", "  • Keys: e", "  • Stop: \u02BCN",
                                                 "  • Key mode: press", "  • Interval mode: fixed",
                                                 "  • First key in 13 s"}
                                  << QStringList{"highlight", "info", "warning", "info", "info", "info"};
}

void ControlsTest::settings_summary() {
    QFETCH(QString, keys);
    QFETCH(QString, stop);
    QFETCH(QString, key_mode);
    QFETCH(QString, interval_mode);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, levels);
    Session s;
    // Refused in every row, but only the row that lists "foo" is affected. Done before the window
    // opens, so the refusal is in place whenever the key names are first looked at.
    s.keyboard->reject("foo");  // as a real keyboard does
    s.open();
    s.type(s.w->form().widgets().keys_entry, keys);
    // Qt Test types ASCII only; other letters go in as a paste would.
    const bool ascii = std::all_of(stop.begin(), stop.end(), [](QChar c) { return c.unicode() < 0x80; });
    if (ascii)
        s.type(s.w->form().widgets().stop_entry, stop);
    else
        s.w->controller().form().stop_key.set(stop);
    s.w->controller().form().key_mode.set(key_mode);
    s.w->controller().form().interval_mode.set(interval_mode);
    QTest::mouseClick(s.w->controls().widgets().start_btn, Qt::LeftButton);
    QVERIFY(s.wait_status(RunStatus::running));

    const auto lines = s.lines();
    const int first = s.index_of("Settings applied:");
    QVERIFY(first >= 0);
    // Guards the indexing in the loop below, which would read past the end if the log were shorter
    // than expected.
    QVERIFY(first + expected.size() <= int(lines.size()));
    for (int i = 0; i < expected.size(); ++i) {
        QCOMPARE(lines[first + i].text, expected[i]);
        QCOMPARE(lines[first + i].colour(), level_colour(levels[i]));
    }
    // The summary gives the interval only as the wait for the first key, and
    // comes before the engine's banner.
    // The worker posts its banner after RUNNING, so it may still be on its way.
    QTRY_VERIFY(s.count_ending("Engine started") == 1);
    // The pattern covers the whole line, time included. Its index can be compared with `first`
    // because texts() and lines() leave out the same empty lines.
    QVERIFY(s.texts().indexOf(QRegularExpression(R"(^\[\d\d:\d\d:\d\d\] Engine started$)")) > first);
    // Cuts the label off the expected stop line, "  • Stop: F12" becoming "F12". The engine's own
    // banner must name the stop key in just this form.
    const QString shown_stop = expected[2].mid(QStringLiteral("  • Stop: ").size());
    QTRY_COMPARE(s.count_ending("] Stop key: " + shown_stop), 1);
}

// START says when the first key comes: one interval after the start, the
// interval itself when fixed, else the range the worker draws it from, as
// the form clamps the fields.
void ControlsTest::first_key_wait_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("fields");  // fixed, min, max, base, jitter
    QTest::addColumn<QString>("expected");
    const QStringList defaults{"13", "10", "18", "13", "12"};
    QTest::newRow("fixed default") << "fixed" << defaults << "  • First key in 13 s";
    // A fixed interval of 0 is raised to the lowest one allowed, 1 s.
    QTest::newRow("fixed 0") << "fixed" << QStringList{"0", "10", "18", "13", "12"} << "  • First key in 1 s";
    QTest::newRow("random default") << "random" << defaults << "  • First key in 10–18 s";
    // Equal bounds leave a single value, which is shown alone and not as "5–5".
    QTest::newRow("random equal bounds") << "random" << QStringList{"13", "5", "5", "13", "12"} << "  • First key in 5 s";
    // A maximum below the minimum is raised to it: 12 and 7 become 12 and 12, shown as one value.
    QTest::newRow("random max below min") << "random" << QStringList{"13", "12", "7", "13", "12"}
                                          << "  • First key in 12 s";
    // 12% of 13 is 1.56, so the range runs from 13 - 1.56 = 11.44 to 13 + 1.56 = 14.56.
    QTest::newRow("smart default") << "smart" << defaults << "  • First key in 11.44–14.56 s";
    QTest::newRow("smart no jitter") << "smart" << QStringList{"13", "10", "18", "20", "0"} << "  • First key in 20 s";
    // 50% of 1 is 0.5, which would give 0.5 to 1.5; the lower end is held at 1 s.
    QTest::newRow("smart 1 and 50%") << "smart" << QStringList{"13", "10", "18", "1", "50"} << "  • First key in 1–1.5 s";
    // 80% of 10 is 8, so the range runs from 2 to 18; neither end needs holding.
    QTest::newRow("smart 10 and 80%") << "smart" << QStringList{"13", "10", "18", "10", "80"} << "  • First key in 2–18 s";
}

void ControlsTest::first_key_wait() {
    QFETCH(QString, mode);
    QFETCH(QStringList, fields);
    QFETCH(QString, expected);
    Session s;
    s.open();
    morvane::FormVars& form = s.w->controller().form();
    form.interval_mode.set(mode);
    // In the order of the `fields` column; a row's values are assigned by position, so the two
    // must be changed together.
    morvane::TextVar* vars[] = {&form.interval_fixed, &form.interval_min, &form.interval_max, &form.smart_base,
                                &form.smart_jitter_pct};
    for (int i = 0; i < fields.size(); ++i) vars[i]->set(fields[i]);
    QTest::mouseClick(s.w->controls().widgets().start_btn, Qt::LeftButton);
    QVERIFY(s.wait_status(RunStatus::running));
    const int interval = s.index_of("  • Interval mode: " + mode);
    QVERIFY(interval > 0);
    // The wait must stand directly below the interval mode. value() gives an empty text when there
    // is no such line, so a missing line fails the comparison and does not read outside the list.
    QCOMPARE(s.texts().value(interval + 1), expected);
    QVERIFY(s.has(expected, "info"));
}

void ControlsTest::keyboard_notices_data() {
    QTest::addColumn<QString>("notice");
    QTest::addColumn<bool>("warns");
    QTest::addColumn<bool>("global");
    QTest::newRow("x11") << QString() << false << true;
    // This row and the next differ in the level of the notice but both have a stop key that is not
    // global: the hint on how to stop depends on the last column, not on whether the notice warns.
    QTest::newRow("wayland way in") << "Keys go to Wayland windows through the virtual keyboard." << false << false;
    QTest::newRow("xwayland fallback") << "Keys go through XWayland and reach only X11 windows." << true << false;
}

void ControlsTest::keyboard_notices() {
    QFETCH(QString, notice);
    QFETCH(bool, warns);
    QFETCH(bool, global);
    Session s;
    auto kb = std::make_shared<NoticeKeyboard>(notice.toStdString(), warns, global);
    s.open_with(KeyboardFacility{kb, ""});
    const QString stop_line = QStringLiteral(
        "  • To stop: the STOP button, the stop key while Morvane or another X11 window has the focus, or "
        "'morvane --stop' (or --toggle) bound to a desktop shortcut");

    // Once at start, after the copyright and terms, in its level.
    if (notice.isEmpty()) {
        // The two lines that are always there at the start. With a notice there is a third one,
        // hence index 2 below.
        QCOMPARE(s.texts().size(), 2);
    } else {
        QCOMPARE(s.texts().count(notice), 1);
        QCOMPARE(s.index_of(notice), 2);
        QVERIFY(s.has(notice, warns ? "warning" : "info"));
    }

    // START's summary says how to stop only where the stop key is not global.
    QTest::mouseClick(s.w->controls().widgets().start_btn, Qt::LeftButton);
    QVERIFY(s.wait_status(RunStatus::running));
    const int interval = s.index_of(QStringLiteral("  • Interval mode: fixed"));
    QVERIFY(interval > 0);
    QCOMPARE(s.index_of(QStringLiteral("  • First key in 13 s")), interval + 1);
    if (global) {
        QCOMPARE(s.index_of(stop_line), -1);
    } else {
        // Behind the line about the first key, which itself follows the interval mode.
        QCOMPARE(s.index_of(stop_line), interval + 2);
        QVERIFY(s.has(stop_line, "warning"));
    }
    // The notice is not repeated by a run.
    if (!notice.isEmpty()) QCOMPARE(s.texts().count(notice), 1);
}

void ControlsTest::second_start_before_running() {
    Session s;
    s.write_settings(settings_doc(profile_json("Default", {"a"}, false, 1)));
    s.open();
    ModalRobot boxes(nullptr, ModalRobot::Watch::MessageBoxesOnly);
    boxes.otherwise(ModalRobot::finish(QMessageBox::Ok));

    // Called directly, twice in a row: the test runs no event loop between the two calls, so the
    // window cannot have taken in the worker's report when the second one comes.
    s.w->controls().start_run(false);
    const QByteArray after_first = s.settings_bytes();
    // Before the worker's report has reached the window, the user changes a
    // field and presses START again.
    s.w->controller().form().hold_duration_ms.set("500");
    s.w->controls().start_run(false);
    // The second START must leave the file alone although the form has changed. A save would have
    // written 500 for the hold time; the stored 300 is checked again at the end.
    QCOMPARE(s.settings_bytes(), after_first);
    QVERIFY(s.wait_status(RunStatus::running));
    QTRY_COMPARE(s.count_ending("] Engine already running"), 1);

    // The second START does log its summary; what it lacks is the save, the line about a first key
    // and a run of its own.
    QCOMPARE(s.texts().count("Settings applied:"), 2);
    // The second START starts nothing: no word of a first key.
    QCOMPARE(s.texts().count("  • First key in 1 s"), 1);
    QCOMPARE(s.texts().count("Profile 'Default' saved"), 1);
    // The status step's banner and the worker's own lines may still be queued.
    QTRY_COMPARE(s.texts().count("=== Automation Started ==="), 1);
    QTRY_COMPARE(s.count_ending("] Engine started"), 1);
    QCOMPARE(s.settings()["profiles"]["Default"]["hold_duration_ms"], 300);
    QVERIFY(boxes.seen.empty());
    QVERIFY(!s.w->controls().widgets().start_btn->isEnabled());
}

void ControlsTest::test_button_data() {
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("key_mode");
    QTest::addColumn<QString>("hold_ms");
    QTest::addColumn<QString>("rejected");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("level");
    QTest::addColumn<int>("min_down_ms");
    // The last column is the shortest time the key must stay down; -1 means that no key event may
    // be sent at all.
    QTest::newRow("tap") << "e, q" << "press" << "300" << "" << "Test pressed 'e'" << "success" << 25;
    // 50 ms below the 2000 ms asked for, as tolerance. The same number is the upper bound for how
    // long the click may take, so the hold is long enough to tell a click that waits for it from
    // one that does not.
    QTest::newRow("hold") << "e, q" << "hold" << "2000" << "" << "Test held 'e'" << "success" << 1950;
    QTest::newRow("empty keys") << "" << "press" << "300" << "" << "Test failed: " + kEmptyKeys << "error" << -1;
    QTest::newRow("rejected key") << "zz" << "press" << "300" << "zz" << "Test failed: Unknown key name: 'zz'"
                                  << "error" << -1;
}

void ControlsTest::test_button() {
    QFETCH(QString, keys);
    QFETCH(QString, key_mode);
    QFETCH(QString, hold_ms);
    QFETCH(QString, rejected);
    QFETCH(QString, line);
    QFETCH(QString, level);
    QFETCH(int, min_down_ms);
    Session s;
    s.open();
    ModalRobot boxes(nullptr, ModalRobot::Watch::MessageBoxesOnly);
    boxes.otherwise(ModalRobot::finish(QMessageBox::Ok));
    if (!rejected.isEmpty()) s.keyboard->reject(rejected.toStdString());
    // 91 s reads as 0:01:31. The figures are posted to the window, so the next line waits for them
    // before TEST is pressed.
    s.w->controller().update_stats(7, 91);  // a previous run's figures stay as they are
    QTRY_COMPARE(s.w->controls().widgets().runtime_label->text(), QStringLiteral("0:01:31"));
    // Taken before the form is edited: TEST uses the edited form but must not save it, so the file
    // has to be the same at the end.
    const QByteArray file = s.settings_bytes();

    s.type(s.w->form().widgets().keys_entry, keys);
    s.w->controller().form().key_mode.set(key_mode);
    s.w->controller().form().hold_duration_ms.set(hold_ms);
    s.w->controller().form().hold_jitter_pct.set("0");
    const auto t0 = std::chrono::steady_clock::now();
    QTest::mouseClick(s.w->controls().widgets().test_btn, Qt::LeftButton);
    const auto blocked = std::chrono::steady_clock::now() - t0;
    // The result comes from the worker, so its line has to be waited for. By then the key action
    // is over, and the events read below are complete.
    QTRY_COMPARE(s.texts().last(), line);
    QVERIFY(s.has(line, level));

    const auto events = s.keyboard->events();
    if (min_down_ms < 0) {
        QVERIFY(events.empty());
    } else {
        // One press and one release, both of the first key in the list; "q" must not be touched.
        QCOMPARE(events.size(), size_t(2));
        QCOMPARE(events[0].key, std::string("e"));
        QVERIFY(events[0].down);
        QCOMPARE(events[1].key, std::string("e"));
        QVERIFY(!events[1].down);
        const auto down_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(events[1].at - events[0].at).count();
        QVERIFY2(down_ms >= min_down_ms, qPrintable(QString::number(down_ms)));
        // The key action runs on a worker: the click returns while a hold
        // lasts (a tap may be over before it does).
        if (key_mode == "hold")
            QVERIFY(std::chrono::duration_cast<std::chrono::milliseconds>(blocked).count() < min_down_ms);
    }
    QVERIFY(boxes.seen.empty());
    QVERIFY(!s.w->controller().running());
    QCOMPARE(s.w->controls().widgets().presses_label->text(), QStringLiteral("7"));
    QCOMPARE(s.w->controls().widgets().runtime_label->text(), QStringLiteral("0:01:31"));
    QVERIFY(s.w->controller().status() == RunStatus::stopped);
    QCOMPARE(s.settings_bytes(), file);
}

void ControlsTest::run_follows_reported_status() {
    Session s;
    s.write_settings(settings_doc(profile_json("Default", {"a"}, false, 1)));
    s.open();
    AppUI& w = *s.w;
    // Everything that edits the form or the profiles: disabled while a run lasts and enabled again
    // when it ends. A new input that a run must lock belongs in this list, since check_idle() and
    // the check during the run both go through it.
    const std::vector<QWidget*> locked{w.form().widgets().keys_entry,      w.form().widgets().stop_entry,     w.profiles().widgets().profile_combo,   w.form().widgets().key_mode_combo,
                                       w.form().widgets().mode_combo,      w.form().widgets().hold_ms_entry,  w.form().widgets().hold_jit_entry,  w.form().widgets().fixed_entry,
                                       w.form().widgets().rmin_entry,      w.form().widgets().rmax_entry,     w.form().widgets().smart_base_entry, w.form().widgets().smart_jit_entry,
                                       w.profiles().widgets().save_profile_btn, w.profiles().widgets().save_as_btn,   w.profiles().widgets().delete_btn,      w.form().widgets().autostart_chk,
                                       w.form().widgets().start_entry,     w.form().widgets().max_presses_entry, w.form().widgets().max_runtime_entry, w.form().widgets().pass_stop_chk};
    const std::vector<QWidget*> always{w.controls().widgets().test_btn, w.controls().widgets().clear_btn, w.controls().widgets().toggle_log_btn, w.controls().widgets().license_btn};
    // Used after launch, after STOP and after the stop key, so that all three lead to the same
    // idle window; `when` tells in a failure message which one it was. A failed check inside
    // returns from the lambda only.
    auto check_idle = [&](const char* when) {
        const QString where = QString::fromLatin1(when);
        QVERIFY2(w.controls().widgets().start_btn->isEnabled(), qPrintable(where));
        QVERIFY2(!w.controls().widgets().stop_btn->isEnabled(), qPrintable(where));
        for (QWidget* x : locked) QVERIFY2(x->isEnabled(), qPrintable(where + " " + x->objectName()));
        for (QWidget* x : always) QVERIFY(x->isEnabled());
        // isEditable() is asked first because a combo box that is not editable has no line edit,
        // and lineEdit() would then be null.
        for (QComboBox* c : {w.profiles().widgets().profile_combo, w.form().widgets().key_mode_combo, w.form().widgets().mode_combo})
            QVERIFY2(!c->isEditable() || c->lineEdit()->isReadOnly(), "a drop-down list became typeable");
        // The pill, the label and the corner of the dot's widget must all show the same
        // background; the corner at 0, 0 lies outside the round dot, while 6, 6 lies on it.
        QCOMPARE(pixel(w.header().widgets().status_pill, 4, w.header().widgets().status_pill->height() / 2), QColor(w.stopped_gray));
        QCOMPARE(pixel(w.header().widgets().status_label, 2, 2), QColor(w.stopped_gray));
        QCOMPARE(pixel(w.header().widgets().status_dot, 0, 0), QColor(w.stopped_gray));
        QCOMPARE(pixel(w.header().widgets().status_dot, 6, 6), QColor("#b0b2b8"));
    };
    check_idle("after launch");
    QCOMPARE(w.controls().widgets().presses_label->text(), QStringLiteral("0"));
    // The text before any report, with two digits for the hours; runtime_text() would write zero
    // seconds as "0:00:00".
    QCOMPARE(w.controls().widgets().runtime_label->text(), QStringLiteral("00:00:00"));

    QTest::mouseClick(w.controls().widgets().start_btn, Qt::LeftButton);
    QVERIFY(s.wait_status(RunStatus::running));
    QVERIFY(!w.controls().widgets().start_btn->isEnabled());
    QVERIFY(w.controls().widgets().stop_btn->isEnabled());
    for (QWidget* x : locked) QVERIFY(!x->isEnabled());
    for (QWidget* x : always) QVERIFY(x->isEnabled());
    QCOMPARE(pixel(w.header().widgets().status_pill, 4, w.header().widgets().status_pill->height() / 2), QColor(w.running_green));
    QCOMPARE(pixel(w.header().widgets().status_label, 2, 2), QColor(w.running_green));
    QCOMPARE(pixel(w.header().widgets().status_dot, 0, 0), QColor(w.running_green));
    QCOMPARE(pixel(w.header().widgets().status_dot, 6, 6), QColor("#c9ffd9"));
    QTRY_VERIFY(s.has("=== Automation Started ===", "success"));

    // The first key action, one interval later, brings the first report.
    QTRY_COMPARE_WITH_TIMEOUT(w.controls().widgets().presses_label->text(), QStringLiteral("1"), 5000);
    // Any runtime from 1 to 9 s passes, so a slow machine does not fail the test; zero does not,
    // as the first key comes one interval after the start.
    QVERIFY2(QRegularExpression(R"(^0:00:0[1-9]$)").match(w.controls().widgets().runtime_label->text()).hasMatch(),
             qPrintable(w.controls().widgets().runtime_label->text()));
    QCOMPARE(s.keyboard->pressed().front(), std::string("a"));

    QTest::mouseClick(w.controls().widgets().stop_btn, Qt::LeftButton);
    QVERIFY(s.wait_status(RunStatus::stopped));
    QTRY_VERIFY(s.has("=== Automation Stopped ===", "info"));
    // The status shown and the end of the run are waited for separately. The run has to be over
    // before the second START below, which would otherwise meet an engine still running.
    QTRY_VERIFY(!w.controller().running());
    check_idle("after STOP");
    // Read only after the run has ended, so that no late report can change it before it is
    // compared in the second run.
    const QString final_presses = w.controls().widgets().presses_label->text();
    QVERIFY(final_presses.toInt() >= 1);

    // A second run shows the last figures until its own first report, and
    // the stop key ends it like STOP.
    QTest::mouseClick(w.controls().widgets().start_btn, Qt::LeftButton);
    QVERIFY(s.wait_status(RunStatus::running));
    QCOMPARE(w.controls().widgets().presses_label->text(), final_presses);
    QTRY_COMPARE_WITH_TIMEOUT(w.controls().widgets().presses_label->text(), QStringLiteral("1"), 5000);
    // Makes the fake keyboard report the stop key as held, which ends the run without any click.
    s.keyboard->set_down("f12", true);
    QVERIFY(s.wait_status(RunStatus::stopped));
    QTRY_VERIFY(!w.controller().running());
    check_idle("after the stop key");
    QTRY_COMPARE(s.texts().count("=== Automation Stopped ==="), 2);
}

void ControlsTest::tools_work_during_a_run() {
    Session s;
    // With 30 s between keys the run sends none of its own during this test, so the one press
    // recorded below can only come from TEST.
    s.write_settings(settings_doc(profile_json("Default", {"a", "b"}, false, 30)));
    s.open();
    AppUI& w = *s.w;
    QTest::mouseClick(w.controls().widgets().start_btn, Qt::LeftButton);
    QVERIFY(s.wait_status(RunStatus::running));

    // TEST applies the locked form again and taps the first key beside the run.
    QTest::mouseClick(w.controls().widgets().test_btn, Qt::LeftButton);
    QTRY_VERIFY(s.index_of("Test pressed 'a'") >= 0);
    QCOMPARE(s.keyboard->pressed(), std::vector<std::string>{"a"});
    QVERIFY(w.controller().running());
    QVERIFY(w.controller().status() == RunStatus::running);

    QTest::mouseClick(w.controls().widgets().toggle_log_btn, Qt::LeftButton);
    QVERIFY(w.log_collapsed());
    QTest::mouseClick(w.controls().widgets().toggle_log_btn, Qt::LeftButton);
    QVERIFY(!w.log_collapsed());
    QTest::mouseClick(w.controls().widgets().clear_btn, Qt::LeftButton);
    // Lines still waiting when the log was cleared come first.
    QTRY_VERIFY(!s.texts().isEmpty() && s.texts().last() == "Log cleared");
    // The summary was logged when the run started, so its absence shows that the old lines really
    // went.
    QCOMPARE(s.index_of("Settings applied:"), -1);

    QTemporaryDir resources;
    {
        QFile f(resources.path() + "/LICENSE.txt");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("licence text\n");
    }
    // The viewer looks for LICENSE.txt in the working folder unless the build carries its own, so
    // the folder is switched for the click alone. It is put back before the checks, as a failing
    // one returns early and would leave the process in a temporary folder that is about to be
    // removed.
    const QString old_cwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(resources.path()));
    ModalRobot boxes(nullptr, ModalRobot::Watch::MessageBoxesOnly);
    boxes.otherwise(ModalRobot::finish(QMessageBox::Ok));
    QTest::mouseClick(w.controls().widgets().license_btn, Qt::LeftButton);
    QDir::setCurrent(old_cwd);
    QVERIFY(boxes.seen.empty());
    QVERIFY(w.controls().license_window());
    // Only that there is some text: a build with embedded resources shows the licence it carries,
    // not the file written above. license() compares the content.
    QVERIFY(!w.controls().license_window()->findChild<QPlainTextEdit*>()->toPlainText().isEmpty());
    w.controls().license_window()->close();
    // The window is let go in a later turn of the event loop, so close() alone is not enough to
    // see it gone.
    QTRY_VERIFY(!w.controls().license_window());

    QTest::mouseClick(w.controls().widgets().stop_btn, Qt::LeftButton);
    QVERIFY(s.wait_status(RunStatus::stopped));
    QTRY_VERIFY(!w.controller().running());
}

void ControlsTest::reports_from_worker_are_posted() {
    Session s;
    s.open();
    AppUI& w = *s.w;
    // The same calls the engine makes during a run, from a thread that is not the GUI's. Two
    // reports in a row check that the later one is what stays on the window.
    std::thread worker([&] {
        w.controller().set_status(RunStatus::running);
        w.controller().update_stats(1, 1);
        w.controller().update_stats(1234567, 90061);
    });
    // join() blocks without running the event loop, so whatever the thread has posted is still
    // waiting when the next lines look at the window.
    worker.join();
    // Nothing changes until the GUI thread runs the posted steps.
    QCOMPARE(w.header().widgets().status_label->text(), QStringLiteral("STOPPED"));
    QCOMPARE(w.controls().widgets().presses_label->text(), QStringLiteral("0"));
    QVERIFY(w.controls().widgets().start_btn->isEnabled());

    // Waits for the report posted last. Steps run in the order they were posted, so once this one
    // shows, the status from before it does too and the lines below need no waiting.
    QTRY_COMPARE(w.controls().widgets().presses_label->text(), QStringLiteral("1234567"));
    QCOMPARE(w.controls().widgets().runtime_label->text(), QStringLiteral("1 day, 1:01:01"));
    QCOMPARE(w.header().widgets().status_label->text(), QStringLiteral("RUNNING"));
    QVERIFY(!w.controls().widgets().start_btn->isEnabled());
    QVERIFY(!w.form().widgets().keys_entry->isEnabled());

    std::thread closing([&] {
        w.controller().set_status(RunStatus::stopped);
        // A negative runtime, as when the clock is set back during a run; it must be shown rounded
        // down to day -1 and not break the label.
        w.controller().update_stats(0, -5);
    });
    closing.join();
    QTRY_COMPARE(w.controls().widgets().runtime_label->text(), QStringLiteral("-1 day, 23:59:55"));
    QCOMPARE(w.controls().widgets().presses_label->text(), QStringLiteral("0"));
    QCOMPARE(w.header().widgets().status_label->text(), QStringLiteral("STOPPED"));
    QVERIFY(w.form().widgets().keys_entry->isEnabled());
    // Each step posts its banner anew, behind what was already waiting.
    QTRY_VERIFY(s.index_of("=== Automation Stopped ===") > s.index_of("=== Automation Started ==="));
    // Needed because the check above would also pass with the start banner missing, its index
    // being -1.
    QVERIFY(s.index_of("=== Automation Started ===") >= 0);
}

// A presses limit shows in the statistics as "n / limit", and the run ends
// by itself at it, the engine's line in the success colour; the window
// stays as after STOP.
void ControlsTest::run_limit_ends_the_run() {
    Session s;
    ordered_json profile = profile_json("Default", {"a"}, false, 1);
    // With one second between keys the run takes about two seconds, and "1 / 2" stays on the
    // window for about one, long enough to be seen by polling.
    profile["max_presses"] = 2;
    s.write_settings(settings_doc(profile));
    s.open();
    AppUI& w = *s.w;
    QCOMPARE(w.form().widgets().max_presses_entry->text(), QStringLiteral("2"));
    QTest::mouseClick(w.controls().widgets().start_btn, Qt::LeftButton);
    QVERIFY(s.wait_status(RunStatus::running));
    QTRY_COMPARE_WITH_TIMEOUT(w.controls().widgets().presses_label->text(), QStringLiteral("1 / 2"), 5000);
    QVERIFY(s.wait_status(RunStatus::stopped, 10000));
    QTRY_VERIFY(!w.controller().running());
    QTRY_COMPARE(w.controls().widgets().presses_label->text(), QStringLiteral("2 / 2"));
    QCOMPARE(s.keyboard->pressed(), (std::vector<std::string>{"a", "a"}));
    // Logged by the worker and maybe still queued when the run is over, hence the wait.
    QTRY_VERIFY(s.count_ending("] Run limit reached: 2 presses") == 1);
    for (const auto& l : s.lines())
        if (l.text.endsWith("Run limit reached: 2 presses")) QCOMPARE(l.colour(), level_colour("success"));
    QVERIFY(w.controls().widgets().start_btn->isEnabled());
    QVERIFY(w.form().widgets().keys_entry->isEnabled());

    // Without a limit the presses read as before.
    s.type(w.form().widgets().max_presses_entry, QStringLiteral("0"));
    QTest::mouseClick(w.controls().widgets().start_btn, Qt::LeftButton);
    QVERIFY(s.wait_status(RunStatus::running));
    QTRY_COMPARE_WITH_TIMEOUT(w.controls().widgets().presses_label->text(), QStringLiteral("1"), 5000);
}

// The start key, pressed on the keyboard's thread while no run lasts,
// starts the run as START does (the form saved first, the summary logged);
// as the stop key too, pressed again it stops the run.
void ControlsTest::start_key_starts_and_stops() {
    Session s;
    ordered_json profile = profile_json("Default", {"a"}, false, 1);
    // The same key in both roles: what a press does depends only on whether a run lasts.
    profile["stop_key"] = "f9";
    profile["start_key"] = "f9";
    s.write_settings(settings_doc(profile));
    s.open();
    AppUI& w = *s.w;
    QCOMPARE(w.form().widgets().start_entry->text(), QStringLiteral("f9"));
    // Followed while stopped, and taken from the window in front.
    QTRY_VERIFY(!s.keyboard->followed().empty());
    QCOMPARE(s.keyboard->followed().front().name, std::string("f9"));
    QVERIFY(s.keyboard->followed().front().take);
    // A form edit not saved yet: the start saves it as START does.
    s.type(w.form().widgets().keys_entry, QStringLiteral("b"));
    // Presses the key on a thread of its own and tells whether it was being followed. The GUI
    // thread sits in join() meanwhile, so the handler must hand its work over and return; one that
    // waited for the GUI thread would never come back.
    const auto press = [&] {
        bool followed = false;
        std::thread keyboard_thread([&] { followed = s.keyboard->key_down("f9"); });
        keyboard_thread.join();
        return followed;
    };
    QVERIFY(press());
    QVERIFY(s.wait_status(RunStatus::running));
    QTRY_VERIFY(s.index_of("Profile 'Default' saved") >= 0);
    QVERIFY(s.index_of("Settings applied:") > s.index_of("Profile 'Default' saved"));
    // The unsaved "b" has replaced the "a" written to the file at the beginning.
    QCOMPARE(s.settings()["profiles"]["Default"]["keys"], ordered_json::array({"b"}));
    QTRY_COMPARE_WITH_TIMEOUT(w.controls().widgets().presses_label->text(), QStringLiteral("1"), 5000);

    QVERIFY(press());
    QVERIFY(s.wait_status(RunStatus::stopped));
    QTRY_VERIFY(!w.controller().running());
    QTRY_VERIFY(s.texts().count("=== Automation Stopped ===") == 1);
    // The second press only stopped the run: a start would have logged another summary.
    QCOMPARE(s.texts().count("Settings applied:"), 1);

    // And again: a second run.
    QTRY_VERIFY(!s.keyboard->followed().empty() && s.keyboard->followed().front().name == "f9");
    QVERIFY(press());
    QVERIFY(s.wait_status(RunStatus::running));
    QTRY_COMPARE(s.texts().count("Settings applied:"), 2);
}

void ControlsTest::auto_start_data() {
    QTest::addColumn<bool>("enabled");
    QTest::newRow("on") << true;
    QTest::newRow("off") << false;
}

void ControlsTest::auto_start() {
    QFETCH(bool, enabled);
    Session s;
    // The active profile is not "Default", so the test also shows that the run uses the profile
    // named in `active`, with its keys a and b.
    s.write_settings(settings_doc(profile_json("Farm run", {"a", "b"}, enabled, 5)));
    s.open();
    // The notices logged at the start; when auto-start is off, the log must not grow beyond them.
    const int notices = int(s.lines().size());
    QVERIFY(notices >= 2);

    if (enabled) {
        const QString line = QStringLiteral("Auto-start enabled for 'Farm run'. Starting…");
        QTRY_VERIFY_WITH_TIMEOUT(s.index_of(line) >= 0, 3000);
        QVERIFY(s.has(line, "highlight"));
        QVERIFY(s.wait_status(RunStatus::running));
        // Then START as usual: the save, the summary, the run.
        const int at = s.index_of(line);
        // The three lines must follow the announcement without a gap, in the same order as after a
        // click on START.
        QCOMPARE(s.index_of("Profile 'Farm run' saved"), at + 1);
        QCOMPARE(s.index_of("Settings applied:"), at + 2);
        QCOMPARE(s.index_of("  • Keys: a, b"), at + 3);
    } else {
        // Nothing can be waited for when nothing should happen, so the test gives an unwanted
        // start 1.5 s to show itself.
        QTest::qWait(1500);
        QCOMPARE(int(s.lines().size()), notices);
        QVERIFY(!s.w->controller().running());
        QVERIFY(s.w->controller().status() == RunStatus::stopped);
    }
}

void ControlsTest::license_data() {
    QTest::addColumn<QByteArray>("content");  // empty: no file at all
    QTest::addColumn<bool>("opens");
    // The sign, the dash and the umlaut each take more than one byte in UTF-8, so text decoded in
    // another encoding would differ.
    QTest::newRow("present") << QByteArray("Morvane licence\n\n© 2026 Brenholt — Übung\nline three\n") << true;
    // A word wider than the window (a long address) still wraps into view.
    QTest::newRow("long word") << QByteArray("See https://example.org/" + QByteArray(300, 'x') + " for details.\n")
                               << true;
    QTest::newRow("missing") << QByteArray() << false;
    // The bytes ff and fe never occur in UTF-8. Such a file must be refused as a whole, not shown
    // with replacement characters.
    QTest::newRow("not UTF-8") << QByteArray("licence \xff\xfe text\n") << false;
}

void ControlsTest::license() {
    QFETCH(QByteArray, content);
    QFETCH(bool, opens);
    // The one-file build reads the licence it carries, whatever lies in the
    // working folder: only the viewer's look can be checked there.
    if (morvane::resources_are_embedded()) {
        if (!opens) QSKIP("the one-file build carries its licence: it cannot be missing or unreadable");
        QFile embedded(morvane::resource_path(QStringLiteral("LICENSE.txt")));
        QVERIFY(embedded.open(QIODevice::ReadOnly));
        // From here on the embedded text is the expected one, so the same comparison serves both
        // kinds of build.
        content = embedded.readAll();
    }
    Session s;
    s.open();
    QTemporaryDir resources;
    // An empty content leaves the folder without the file, which is the "missing" row.
    if (!content.isEmpty()) {
        QFile f(resources.path() + "/LICENSE.txt");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    const QString old_cwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(resources.path()));
    ModalRobot boxes(nullptr, ModalRobot::Watch::MessageBoxesOnly);
    boxes.otherwise(ModalRobot::finish(QMessageBox::Ok));
    QTest::mouseClick(s.w->controls().widgets().license_btn, Qt::LeftButton);
    // Restored right after the click, before any check can return early; the temporary folder is
    // removed when the test ends.
    QDir::setCurrent(old_cwd);

    if (!opens) {
        QTRY_COMPARE(boxes.seen.size(), size_t(1));
        QCOMPARE(boxes.seen[0].title, QStringLiteral("License"));
        QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
        const QString prefix = QStringLiteral("Could not open LICENSE.txt\n\n");
        QVERIFY2(boxes.seen[0].text.startsWith(prefix), qPrintable(boxes.seen[0].text));
        // Some reason must follow the fixed first part; its wording is left open.
        QVERIFY(boxes.seen[0].text.size() > prefix.size());
        QVERIFY(!s.w->controls().license_window());
        return;
    }

    // The call returned with the viewer open and holding the input.
    QDialog* dlg = s.w->controls().license_window();
    QVERIFY(dlg);
    QVERIFY(dlg->isVisible());
    QCOMPARE(QApplication::activeModalWidget(), dlg);
    QCOMPARE(dlg->windowModality(), Qt::ApplicationModal);
    QCOMPARE(dlg->windowTitle(), QStringLiteral("License"));
    QCOMPARE(dlg->size(), QSize(720, 520));
    QCOMPARE(dlg->minimumSize(), QSize(520, 360));
    QCOMPARE(dlg->layout()->contentsMargins(), QMargins(14, 14, 14, 14));
    auto views = dlg->findChildren<QPlainTextEdit*>();
    QCOMPARE(views.size(), 1);
    QPlainTextEdit* view = views.front();
    QVERIFY(view->isReadOnly());
    // Decoded here as UTF-8 from the same bytes, so every character and line break has to survive
    // the way into the viewer.
    QCOMPARE(view->toPlainText(), QString::fromUtf8(content));
    QCOMPARE(view->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // Every character can be seen: nothing runs past the right edge, where
    // no scroll bar would reach it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // A maximum of 0 means there is nothing to scroll sideways. The layout requests sent just
    // above bring the range up to date first.
    QCOMPARE(view->horizontalScrollBar()->maximum(), 0);
    // The viewer has no button of its own; it is closed like any window.
    QVERIFY(dlg->findChildren<QPushButton*>().isEmpty());
    QVERIFY(boxes.seen.empty());

    dlg->close();
    QTRY_VERIFY(!s.w->controls().license_window());
    // With the viewer gone, the main window takes input again.
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
}

// Supplies main() with a QApplication and runs the slots. The class is declared in a .cpp file, so
// the code moc generates for Q_OBJECT has to be included below it.
QTEST_MAIN(ControlsTest)
#include "controls_test.moc"
