// The profiles card driven through the real window: picks, SAVE, SAVE AS…
// with its name prompt, DELETE with its question, store errors, and the
// refusals while a run lasts. Every case checks the window and the file.

#include "form_support.hpp"
#include "storage/profile_store.hpp"
#include "support/settings_file.hpp"
#include "support/paths.hpp"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QPushButton>
#include <QtTest>

#include <map>

#include "storage/settings_json.hpp"

using namespace morvane;
using namespace morvane::testing;
using How = ModalRobot::How;

namespace {

// The names stand in code-unit order, capitals before lower case, which is also the order the list
// is expected to show and QStringList::sort gives. Default and default differ only in case, so a
// lookup that ignores case would show up. Default and Zed carry the fixed intervals 21 and 5, so
// the fixed field alone tells which of those two was loaded.
const char* const kSeed = R"({"active": "Default", "profiles": {
    "Default": {"name": "Default", "keys": ["q"], "interval_fixed": 21},
    "Zed": {"name": "Zed", "keys": ["z"], "interval_fixed": 5},
    "alpha": {"name": "alpha", "keys": ["a"]},
    "default": {"name": "default", "keys": ["d"]}}})";

// The first key of each seeded profile.
const std::map<QString, QString> kSeedKeys{{"Default", "q"}, {"Zed", "z"}, {"alpha", "a"}, {"default", "d"}};

// Compared word for word, in the error box as it stands and in the log behind "Save failed: " or
// "Save As failed: ". A change to the rule's wording must be made here too.
const QString kKeysMsg = "Keys list cannot be empty. Example: e, space, f1";
// The name prompt as the robot records it.
const QString kSaveAsPrompt = QStringLiteral("prompt | Save As | Enter new profile name:");

// Keeps the order of the list on screen, so a comparison with the result checks the order of the
// entries as well as their names.
QStringList combo_items(const QComboBox* c) {
    QStringList out;
    for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
    return out;
}

// Gives the names in sorted order, not in file order. A missing or wrongly typed "profiles" gives
// an empty list, so the comparison in the test fails instead of the JSON access.
QStringList profile_names(const ordered_json& doc) {
    QStringList out;
    if (doc.contains("profiles") && doc["profiles"].is_object())
        for (const auto& [name, v] : doc["profiles"].items()) out << QString::fromStdString(name);
    // QString compares by code unit here, so Zed comes before alpha. Tests compare this result
    // directly with the list on screen, which works because that list is expected in the same
    // order.
    out.sort();
    return out;
}

// A missing or non-string "active" gives an empty string, which differs from each profile name the
// tests use.
QString active_in(const ordered_json& doc) {
    return doc.contains("active") && doc["active"].is_string()
               ? QString::fromStdString(doc["active"].get<std::string>())
               : QString();
}

// Picks the entry `name` in the list the way a user does: open the list,
// move to the entry, press Enter. Picking the entry already shown works
// the same way.
void pick(QComboBox* combo, const QString& name) {
    // With its default flags findText matches the whole text and its case, so "default" does not
    // find "Default".
    const int index = combo->findText(name);
    // A failure here returns from this helper only. It is recorded, but the calling test goes on
    // with its next line.
    QVERIFY2(index >= 0, qPrintable("no entry " + name));
    combo->showPopup();
    QAbstractItemView* view = combo->view();
    // This moves the highlight inside the open popup and leaves the combo's own current entry
    // alone. The key press that follows makes the choice, so picking the shown entry again still
    // counts as a pick, where setting the same index on the combo would report no change.
    view->setCurrentIndex(view->model()->index(index, combo->modelColumn()));
    QTest::keyClick(view, Qt::Key_Return);
    settle();
}

}  // namespace

// Qt Test runs the private slots as tests, once for each row where a matching _data slot exists,
// with init before and cleanup after. Every test or row therefore starts from a fresh folder
// holding kSeed and a new window, and may spoil both.
class ProfilesPanelTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempAppData> appdata;
    // Declared after appdata, so that if the members are destroyed without cleanup the window
    // still goes before the folder it works on.
    std::unique_ptr<AppUI> ui;

    // Counts log entries equal to the whole line, not lines that merely contain it.
    int count_lines(const QString& line) const { return log_texts(*ui).count(line); }

    // The store's active profile is the one the list shows.
    void check_in_step(const QString& name) {
        // Like any check in a helper, a mismatch ends check_in_step and not the test that called
        // it.
        QCOMPARE(ui->controller().active_profile(), name);
        QCOMPARE(ui->profiles().widgets().profile_combo->currentText(), name);
    }

private slots:
    // The file must be in the folder before make_window, since the window takes its profiles from
    // it. The checks at the end fix the starting point the tests rely on: four entries, Default
    // active, and its key q in the form. When one fails, Qt Test skips the test itself.
    void init() {
        appdata = std::make_unique<TempAppData>();
        QVERIFY(appdata->ok());
        appdata->put_file(kSeed);
        ui = make_window();
        settle();
        QCOMPARE(combo_items(ui->profiles().widgets().profile_combo), (QStringList{"Default", "Zed", "alpha", "default"}));
        check_in_step("Default");
        QCOMPARE(ui->controller().form().keys.get(), QString("q"));
    }
    void cleanup() {
        // The window may be gone already: names_and_paths_show_as_typed drops it itself, and init
        // can stop before making one. A test that failed in the middle of a run leaves that run
        // going, so it is stopped and waited for before the window is destroyed.
        if (ui && ui->controller().running()) {
            ui->controller().stop();
            QTRY_VERIFY_WITH_TIMEOUT(!ui->controller().running(), 10000);
        }
        // The window goes first, so nothing in it can still use the folder when that is removed.
        ui.reset();
        appdata.reset();
    }

    // 10,000 profiles, read on a thread of their own as a start does: the
    // list holds every one in order and shows the active one, whose values
    // fill the form, and a pick works at once.
    void many_profiles_read_aside_fill_the_list_and_the_form() {
        // Assigning a new window to ui would build it while the old one still lived, so init's
        // window is dropped first.
        ui.reset();
        ordered_json doc = read_settings_text(kSeed);
        doc["active"] = "Profile 7777";
        // The object of an ordered_json is a vector of pairs. Appending to it directly skips the
        // search for an equal key that operator[] makes on each insert, which would grow with the
        // square of the count. Nothing checks for duplicates this way, so the names must differ by
        // themselves.
        auto& profiles = *doc["profiles"].get_ptr<ordered_json::object_t*>();
        // Runs from 1 to 9999. The interval equals the number in the name, so the fixed field
        // shows which profile was loaded: Profile 42 gives 42.
        for (int i = 1; i < 10000; ++i) {
            const std::string name = "Profile " + std::to_string(i);
            profiles.emplace_back(name, ordered_json{{"name", name}, {"keys", {"k"}}, {"interval_fixed", i}});
        }
        appdata->put_file(write_settings_text(doc));
        // The file has to be complete before launch_store_load is called, because the reading
        // begins apart from this thread.
        ui = std::make_unique<AppUI>(KeyboardFacility{std::make_shared<FakeKeyboard>(), ""}, launch_store_load());
        settle();

        const QComboBox* combo = ui->profiles().widgets().profile_combo;
        // 9,999 added profiles and the four seeded ones make 10,003.
        QCOMPARE(combo->count(), 10003);
        // All the added names begin with P and so fall between Default and Zed. The first and last
        // entries stay the seeded ones, although the added profiles stand at the end of the file.
        QCOMPARE(combo->itemText(0), QString("Default"));
        QCOMPARE(combo->itemText(combo->count() - 1), QString("default"));
        check_in_step("Profile 7777");
        QCOMPARE(ui->form().widgets().fixed_entry->text(), QString("7777"));

        pick(ui->profiles().widgets().profile_combo, "Profile 42");
        check_in_step("Profile 42");
        QCOMPARE(ui->form().widgets().fixed_entry->text(), QString("42"));
        // The pick must also reach the file: "active" moves from Profile 7777 to Profile 42.
        QCOMPARE(active_in(settings_document(*appdata)), QString("Profile 42"));
    }

    void pick_loads_the_profile_and_repick_reloads_it() {
        pick(ui->profiles().widgets().profile_combo, "Zed");
        check_in_step("Zed");
        QCOMPARE(ui->controller().form().keys.get(), QString("z"));
        QCOMPARE(ui->form().widgets().fixed_entry->text(), QString("5"));
        QCOMPARE(active_in(settings_document(*appdata)), QString("Zed"));
        QCOMPARE(log_level(*ui, "Active profile changed to 'Zed'"), QString("highlight"));

        // Unsaved edits are dropped without a question when the shown entry
        // is picked again, and the file is written again.
        type_into(ui->form().widgets().keys_entry, "unsaved");
        // With the file emptied behind the window's back, whatever is found there later was
        // written by the second pick. All four names come back, so the store writes what it holds
        // in memory and does not read the file again first.
        appdata->put_file("{}");
        // The robot is given no answers, since picking again is meant to open no box even though
        // the form holds an unsaved edit.
        ModalRobot robot(*ui);
        pick(ui->profiles().widgets().profile_combo, "Zed");
        QVERIFY(robot.all_answered());
        QCOMPARE(ui->controller().form().keys.get(), QString("z"));
        QCOMPARE(ui->form().widgets().keys_entry->text(), QString("z"));
        QCOMPARE(active_in(settings_document(*appdata)), QString("Zed"));
        QCOMPARE(profile_names(settings_document(*appdata)), (QStringList{"Default", "Zed", "alpha", "default"}));
        // One line from the first pick and one from the repick: choosing the shown entry is logged
        // like a real change.
        QCOMPARE(count_lines("Active profile changed to 'Zed'"), 2);
    }

    void save_with_empty_keys_reports_and_keeps_everything() {
        type_into(ui->form().widgets().keys_entry, "");
        // A second, valid edit goes along with the bad one. A save that stored part of the form
        // would put 99 in the file, while the checks below expect 21 there and 99 still in the
        // entry.
        type_into(ui->form().widgets().fixed_entry, "99");
        const QByteArray before = settings_bytes(*appdata);
        ModalRobot robot(*ui);
        // Answers are queued before the click, because the box opens and is closed while the click
        // is being handled.
        robot.then(ModalRobot::press(QMessageBox::Ok));
        click(ui->profiles().widgets().save_profile_btn);

        QVERIFY(robot.all_answered());
        // The robot records a box as its kind, title and text joined by bars.
        QCOMPARE(robot.shown(), (QStringList{"critical | Save failed | " + kKeysMsg}));
        const QString line = "Save failed: " + kKeysMsg;
        // log_when_shown holds the log as it stood when the box appeared. The line being absent
        // there and present afterwards proves the order: first the box, then the log entry.
        QVERIFY2(!robot.seen[0].log_when_shown.contains(line), "logged before the box was closed");
        QCOMPARE(log_level(*ui, line), QString("error"));
        QCOMPARE(settings_bytes(*appdata), before);
        QCOMPARE(settings_document(*appdata)["profiles"]["Default"]["interval_fixed"], 21);
        QCOMPARE(ui->form().widgets().keys_entry->text(), QString());
        QCOMPARE(ui->form().widgets().fixed_entry->text(), QString("99"));
        check_in_step("Default");
    }

    void save_stores_clamped_values_and_the_form_keeps_the_text() {
        type_into(ui->form().widgets().keys_entry, "E, Space");
        type_into(ui->form().widgets().fixed_entry, "0");
        type_into(ui->form().widgets().hold_ms_entry, "abc");  // hidden in key mode press
        ModalRobot robot(*ui);
        click(ui->profiles().widgets().save_profile_btn);

        QVERIFY(robot.all_answered());
        const auto doc = settings_document(*appdata);
        const auto& p = doc["profiles"]["Default"];
        // The stored profile differs from the typed text in each of the three fields: "E, Space"
        // becomes e and space, 0 is raised to the lowest interval 1, and the unreadable "abc"
        // gives the default hold of 300.
        QCOMPARE(p["keys"], ordered_json::array({"e", "space"}));
        QCOMPARE(p["interval_fixed"].get<std::int64_t>(), std::int64_t(1));
        QCOMPARE(p["hold_duration_ms"].get<std::int64_t>(), std::int64_t(300));
        // Saving writes the whole file, so another profile is checked for having kept its values.
        QCOMPARE(doc["profiles"]["Zed"]["keys"], ordered_json::array({"z"}));
        // The form is not loaded again after a save, so it goes on showing 0 while the file holds
        // 1.
        QCOMPARE(ui->form().widgets().fixed_entry->text(), QString("0"));
        QCOMPARE(ui->form().widgets().keys_entry->text(), QString("E, Space"));
        QCOMPARE(log_level(*ui, "Profile 'Default' saved"), QString("success"));
        check_in_step("Default");
    }

    // Each row gives the text typed into the prompt, the way the prompt is closed, the name
    // expected in the store, and the whole list afterwards. Rows that overwrite a profile expect
    // the seeded list unchanged.
    void save_as_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<How>("how");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("list");
        const QStringList seeded{"Default", "Zed", "alpha", "default"};
        QTest::newRow("new name trimmed, OK") << "  Fast  " << How::OkButton << "Fast"
                                              << QStringList{"Default", "Fast", "Zed", "alpha", "default"};
        QTest::newRow("Enter means OK even on Cancel") << "Fast" << How::EnterOnCancel << "Fast"
                                                       << QStringList{"Default", "Fast", "Zed", "alpha", "default"};
        QTest::newRow("existing name overwritten") << "Zed" << How::OkButton << "Zed" << seeded;
        QTest::newRow("Default overwritten") << "Default" << How::OkButton << "Default" << seeded;
        // "zed" does not overwrite Zed but becomes a fifth profile, and sorts last because z comes
        // after d.
        QTest::newRow("names compared exactly") << "zed" << How::OkButton << "zed"
                                                << QStringList{"Default", "Zed", "alpha", "default", "zed"};
        // The name is given as UTF-8 bytes and must come back unchanged from both the list and the
        // file. It sorts first, since < has a lower code than the letters.
        QTest::newRow("any characters") << "<b>x</b> \xC3\xA9" << How::OkButton << "<b>x</b> \xC3\xA9"
                                        << QStringList{"<b>x</b> \xC3\xA9", "Default", "Zed", "alpha", "default"};
    }

    void save_as() {
        QFETCH(QString, typed);
        QFETCH(How, how);
        QFETCH(QString, name);
        QFETCH(QStringList, list);
        // K2 is typed as a capital so that the stored keys k1 and k2 show that the rules ran on
        // the form, which was not just copied.
        type_into(ui->form().widgets().keys_entry, "k1, K2");
        type_into(ui->form().widgets().fixed_entry, "42");
        ModalRobot robot(*ui);
        robot.then(ModalRobot::prompt(typed, how));
        click(ui->profiles().widgets().save_as_btn);

        // Only the prompt: overwriting asks nothing.
        QVERIFY(robot.all_answered());
        QCOMPARE(robot.shown(), (QStringList{kSaveAsPrompt}));
        QCOMPARE(robot.seen[0].buttons, (QStringList{"OK:Primary", "Cancel:Ghost"}));
        QVERIFY(robot.seen[0].fixed_size);

        check_in_step(name);
        QCOMPARE(combo_items(ui->profiles().widgets().profile_combo), list);
        QCOMPARE(ui->form().widgets().fixed_entry->text(), QString("42"));  // the form is not reloaded
        QCOMPARE(log_level(*ui, "Profile saved as '" + name + "'"), QString("success"));

        const auto doc = settings_document(*appdata);
        QCOMPARE(active_in(doc), name);
        // These names must be checked before the profile is looked up below. On a const document
        // operator[] requires the key to exist, and a failed QCOMPARE leaves the test before that
        // lookup.
        QCOMPARE(profile_names(doc), list);
        const auto& p = doc["profiles"][name.toStdString()];
        QCOMPARE(p["name"].get<std::string>(), name.toStdString());
        QCOMPARE(p["keys"], ordered_json::array({"k1", "k2"}));
        QCOMPARE(p["interval_fixed"].get<std::int64_t>(), std::int64_t(42));
        // The row that overwrites Default has just given it the new keys, so only the other rows
        // can expect q there.
        if (name != "Default") QCOMPARE(doc["profiles"]["Default"]["keys"], ordered_json::array({"q"}));
    }

    // The first three rows type a good name and then leave the prompt without OK, so the name must
    // be ignored. The last two press OK, but nothing is left of the name once blanks are trimmed.
    void save_as_without_a_name_does_nothing_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<How>("how");
        QTest::newRow("Cancel") << "Fast" << How::CancelButton;
        QTest::newRow("Escape") << "Fast" << How::Escape;
        QTest::newRow("closed") << "Fast" << How::CloseWindow;
        QTest::newRow("blanks") << "   " << How::OkButton;
        QTest::newRow("empty") << "" << How::OkButton;
    }

    void save_as_without_a_name_does_nothing() {
        QFETCH(QString, typed);
        QFETCH(How, how);
        const QByteArray before = settings_bytes(*appdata);
        // The whole log is compared, so even a line saying that nothing was saved would fail the
        // test.
        const QStringList log_before = log_texts(*ui);
        ModalRobot robot(*ui);
        robot.then(ModalRobot::prompt(typed, how));
        click(ui->profiles().widgets().save_as_btn);

        QVERIFY(robot.all_answered());
        QCOMPARE(robot.seen.size(), size_t(1));
        QCOMPARE(settings_bytes(*appdata), before);
        QCOMPARE(log_texts(*ui), log_before);
        QCOMPARE(combo_items(ui->profiles().widgets().profile_combo), (QStringList{"Default", "Zed", "alpha", "default"}));
        check_in_step("Default");
    }

    void save_as_with_empty_keys_asks_first_then_fails() {
        // The text is not empty, yet it splits into two blank pieces that are both dropped, which
        // leaves no keys.
        type_into(ui->form().widgets().keys_entry, " , ");
        const QByteArray before = settings_bytes(*appdata);
        ModalRobot robot(*ui);
        // Two answers are queued in the order the windows come: the name is asked for before the
        // form is checked, so the user sees the error after typing a name.
        robot.then(ModalRobot::prompt("New", How::OkButton)).then(ModalRobot::press(QMessageBox::Ok));
        click(ui->profiles().widgets().save_as_btn);

        QVERIFY(robot.all_answered());
        QCOMPARE(robot.shown(), (QStringList{kSaveAsPrompt, "critical | Save As failed | " + kKeysMsg}));
        const QString line = "Save As failed: " + kKeysMsg;
        QVERIFY(!robot.seen[1].log_when_shown.contains(line));
        QCOMPARE(log_level(*ui, line), QString("error"));
        QCOMPARE(settings_bytes(*appdata), before);
        QVERIFY(!combo_items(ui->profiles().widgets().profile_combo).contains("New"));
        check_in_step("Default");
        QCOMPARE(ui->form().widgets().keys_entry->text(), QString(" , "));
    }

    // init leaves Default active, so the button acts on it without a pick. The refusal is an
    // information box and not an error, and leaves no line in the log.
    void delete_default_is_not_allowed() {
        const QByteArray before = settings_bytes(*appdata);
        const QStringList log_before = log_texts(*ui);
        ModalRobot robot(*ui);
        robot.then(ModalRobot::press(QMessageBox::Ok));
        click(ui->profiles().widgets().delete_btn);

        QVERIFY(robot.all_answered());  // no question follows
        QCOMPARE(robot.shown(), (QStringList{"information | Not allowed | Default profile cannot be deleted."}));
        QCOMPARE(settings_bytes(*appdata), before);
        QCOMPARE(log_texts(*ui), log_before);
        check_in_step("Default");
    }

    void delete_answered_no_changes_nothing() {
        pick(ui->profiles().widgets().profile_combo, "Zed");
        // Taken after the pick, because the pick itself writes the new active name to the file.
        const QByteArray before = settings_bytes(*appdata);
        ModalRobot robot(*ui);
        robot.then(ModalRobot::press(QMessageBox::No));
        click(ui->profiles().widgets().delete_btn);

        QVERIFY(robot.all_answered());
        QCOMPARE(robot.shown(), (QStringList{"question | Delete profile | Delete 'Zed'?"}));
        QCOMPARE(settings_bytes(*appdata), before);
        QVERIFY(combo_items(ui->profiles().widgets().profile_combo).contains("Zed"));
        QCOMPARE(count_lines("Profile 'Zed' deleted"), 0);
        check_in_step("Zed");
    }

    // The second row shows that the protection of Default compares case: "default" can be deleted
    // like Zed.
    void delete_answered_yes_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("Zed") << "Zed";
        QTest::newRow("lower-case default is an ordinary profile") << "default";
    }

    void delete_answered_yes() {
        QFETCH(QString, name);
        pick(ui->profiles().widgets().profile_combo, name);
        check_in_step(name);
        // Typed so that the form differs from both profiles. After the delete the keys field must
        // hold Default's q, so the edit is dropped along with the profile.
        type_into(ui->form().widgets().keys_entry, "unsaved");
        ModalRobot robot(*ui);
        robot.then(ModalRobot::press(QMessageBox::Yes));
        click(ui->profiles().widgets().delete_btn);

        QVERIFY(robot.all_answered());
        QCOMPARE(robot.seen.size(), size_t(1));
        QCOMPARE(robot.seen[0].text, "Delete '" + name + "'?");
        const QString line = "Profile '" + name + "' deleted";
        QVERIFY(!robot.seen[0].log_when_shown.contains(line));
        QCOMPARE(log_level(*ui, line), QString("warning"));

        check_in_step("Default");
        QCOMPARE(ui->controller().form().keys.get(), QString("q"));  // Default loaded into the form
        QCOMPARE(ui->form().widgets().fixed_entry->text(), QString("21"));
        QVERIFY(!combo_items(ui->profiles().widgets().profile_combo).contains(name));
        const auto doc = settings_document(*appdata);
        QCOMPARE(active_in(doc), QString("Default"));
        QVERIFY(!profile_names(doc).contains(name));
        // Four seeded profiles less the deleted one.
        QCOMPARE(profile_names(doc).size(), 3);
    }

    void store_errors_leave_the_window_usable() {
        // The settings folder disappears: every write now fails.
        QVERIFY(QDir(qpath(appdata->folder())).removeRecursively());

        ModalRobot robot(*ui);
        // Only one answer is queued, as a failed pick is expected to open a single error box.
        robot.then(ModalRobot::press(QMessageBox::Ok));
        pick(ui->profiles().widgets().profile_combo, "Zed");
        QVERIFY(robot.all_answered());
        QCOMPARE(robot.seen.size(), size_t(1));
        QCOMPARE(robot.seen[0].kind, QString("critical"));
        QCOMPARE(robot.seen[0].title, QString("Profile change failed"));
        QVERIFY(!robot.seen[0].text.isEmpty());
        // The reason after the colon depends on the system, so the expected log line is built from
        // the text the box showed.
        const QString pick_line = "Profile change failed: " + robot.seen[0].text;
        QVERIFY(!robot.seen[0].log_when_shown.contains(pick_line));
        QCOMPARE(log_level(*ui, pick_line), QString("error"));
        // The list, the form and the store agree on what SAVE acts on.
        const QString active = ui->controller().active_profile();
        // The name is taken from the store and not assumed. What matters is that the list and the
        // form follow it, and kSeedKeys gives the key the form must then hold.
        check_in_step(active);
        QCOMPARE(ui->controller().form().keys.get(), kSeedKeys.at(active));

        // DELETE of the active profile fails the same way.
        robot.then(ModalRobot::press(QMessageBox::Ok));  // the pick fails to write as well
        pick(ui->profiles().widgets().profile_combo, "alpha");
        QCOMPARE(robot.seen.size(), size_t(2));
        // The pick could not be written but still holds in the window and the store, so the delete
        // that follows acts on alpha.
        check_in_step("alpha");
        robot.then(ModalRobot::press(QMessageBox::Yes)).then(ModalRobot::press(QMessageBox::Ok));
        click(ui->profiles().widgets().delete_btn);
        QVERIFY(robot.all_answered());
        // Boxes so far: the failed pick of Zed, the failed pick of alpha, the delete question and
        // the delete error. The last one is therefore seen[3].
        QCOMPARE(robot.seen.size(), size_t(4));
        QCOMPARE(robot.seen[3].kind, QString("critical"));
        QCOMPARE(robot.seen[3].title, QString("Delete failed"));
        QCOMPARE(log_level(*ui, "Delete failed: " + robot.seen[3].text), QString("error"));
        QCOMPARE(count_lines("Profile 'alpha' deleted"), 0);
        const QString after = ui->controller().active_profile();
        check_in_step(after);
        // Compares the list with the store's own names in the same order, so a profile dropped
        // from one of them alone is noticed.
        QCOMPARE(combo_items(ui->profiles().widgets().profile_combo), ui->controller().profiles());
        QCOMPARE(ui->controller().form().keys.get(), kSeedKeys.at(after));

        // With the folder back, SAVE works and writes what the window shows.
        QVERIFY(QDir().mkpath(qpath(appdata->folder())));
        // The folder is back but empty, so SAVE has to write the complete file. The checks below
        // then find every listed name in it, not just the saved profile.
        click(ui->profiles().widgets().save_profile_btn);
        QVERIFY(robot.all_answered());
        QCOMPARE(log_level(*ui, "Profile '" + after + "' saved"), QString("success"));
        const auto doc = settings_document(*appdata);
        QCOMPARE(active_in(doc), after);
        QCOMPARE(profile_names(doc), combo_items(ui->profiles().widgets().profile_combo));
    }

    // Names and paths that look like markup, or hold a line break or a
    // right-to-left override, are shown exactly as typed: in the list, in
    // the delete question, in an error box naming the settings folder, and
    // in the name prompt's label.
    void names_and_paths_show_as_typed_data() {
        // Each name would look different if a widget took it for rich text, resolved the entity or
        // removed the special character.
        QTest::addColumn<QString>("name");
        QTest::newRow("bold tag") << "<b>x</b>";
        QTest::newRow("image tag") << "<img src=a.png>";
        QTest::newRow("entity") << "&amp;";
        QTest::newRow("line break") << "two\nlines";
        QTest::newRow("right-to-left override") << QString::fromUtf8("abc\u202Edef");
        QTest::newRow("tag after text") << "Work <i>fast</i> & <u>good</u>";
    }
    void names_and_paths_show_as_typed() {
        QFETCH(QString, name);
        ui.reset();
        // The settings folder itself lies under a folder of that name.
        const TempAppData named(fs_path(file_name_for(name)));
        QVERIFY(named.ok());
        const QString folder = qpath(named.folder());
        ordered_json doc = read_settings_text(kSeed);
        // The braces build a JSON object from its pairs, and {"n"} becomes an array with one key.
        // That key differs from the seeded ones, so the form shows that this profile was loaded.
        doc["profiles"][name.toStdString()] = {{"name", name.toStdString()}, {"keys", {"n"}}};
        named.put_file(doc.dump());
        ui = make_window();
        settle();

        QVERIFY(combo_items(ui->profiles().widgets().profile_combo).contains(name));
        pick(ui->profiles().widgets().profile_combo, name);
        check_in_step(name);
        QCOMPARE(ui->controller().form().keys.get(), QString("n"));

        ModalRobot robot(*ui);
        robot.then(ModalRobot::press(QMessageBox::No));
        click(ui->profiles().widgets().delete_btn);
        QVERIFY(robot.all_answered());
        QCOMPARE(robot.seen.size(), size_t(1));
        QCOMPARE(robot.seen[0].kind, QString("question"));
        QCOMPARE(robot.seen[0].text, "Delete '" + name + "'?");
        // The text matches whether or not the box would render tags in it, so the comparison above
        // is not enough and plain is checked as well.
        QVERIFY(robot.seen[0].plain);

        // The folder goes: SAVE fails with a box that names the file.
        QVERIFY(QDir(folder).removeRecursively());
        robot.then(ModalRobot::press(QMessageBox::Ok));
        click(ui->profiles().widgets().save_profile_btn);
        QVERIFY(robot.all_answered());
        QCOMPARE(robot.seen.size(), size_t(2));
        QCOMPARE(robot.seen[1].kind, QString("critical"));
        QCOMPARE(robot.seen[1].title, QString("Save failed"));
        // Only the beginning is compared, as the system's own reason follows the colon. The box
        // may use native separators, so its text is brought to forward slashes before the
        // comparison.
        const QString expected = "Cannot write the settings file '" + folder + "/profiles.json': ";
        QVERIFY2(QDir::fromNativeSeparators(robot.seen[1].text).startsWith(expected), qPrintable(robot.seen[1].text));
        QVERIFY(robot.seen[1].plain);

        // The prompt is opened just to look at its label, then cancelled so that nothing is saved.
        robot.then(ModalRobot::prompt("", How::CancelButton));
        click(ui->profiles().widgets().save_as_btn);
        QVERIFY(robot.all_answered());
        QCOMPARE(robot.seen.size(), size_t(3));
        QVERIFY(robot.seen[2].plain);
        // named is a local and is destroyed when this function returns, before cleanup runs. The
        // window has to go here, while its folder object still exists.
        ui.reset();
    }

    void nothing_is_done_while_a_run_lasts() {
        pick(ui->profiles().widgets().profile_combo, "Zed");
        type_into(ui->form().widgets().keys_entry, "e");
        type_into(ui->form().widgets().fixed_entry, "999");  // the run presses nothing during the test
        QVERIFY(ui->controller().start().started());
        // start returns before the run has reached the running state, so the test waits for it.
        // Otherwise the refusals might be tried too early.
        QTRY_VERIFY_WITH_TIMEOUT(ui->controller().status() == RunStatus::running, 10000);
        settle();
        type_into(ui->form().widgets().keys_entry, "");  // would fail a save, were one made

        const QByteArray before = settings_bytes(*appdata);
        const QStringList log_before = log_texts(*ui);
        ModalRobot robot(*ui);
        // Queued so that a prompt opened by mistake would be answered and recorded instead of
        // blocking the test. It must stay unused, which the count of seen boxes checks at the end.
        robot.then(ModalRobot::prompt("Fast", How::OkButton));  // must not be needed
        // The buttons are locked, and what they would do is skipped.
        for (QPushButton* b : {ui->profiles().widgets().save_profile_btn, ui->profiles().widgets().save_as_btn,
                               ui->profiles().widgets().delete_btn})
            QVERIFY(!b->isEnabled());
        RunController& c = ui->controller();
        // The calls go straight to the controller, past the locked buttons, so it has to refuse by
        // itself. The lambda notes that it was called and would answer yes, so a delete that got
        // as far as the question would show.
        bool asked = false;
        QCOMPARE(int(c.save_profile().kind), int(ProfileOutcome::Kind::skipped));
        QCOMPARE(int(c.save_profile_as("Fast").kind), int(ProfileOutcome::Kind::skipped));
        QCOMPARE(int(c.delete_profile([&](const QString&) { return asked = true; }).kind),
                 int(ProfileOutcome::Kind::skipped));
        QVERIFY(!asked);
        settle();

        QCOMPARE(robot.seen.size(), size_t(0));
        QCOMPARE(settings_bytes(*appdata), before);
        // The run may add lines of its own, so the logs cannot be compared whole. A new line
        // counts as wrong only if it speaks of something saved, deleted or failed.
        for (const QString& line : log_texts(*ui))
            QVERIFY2(log_before.contains(line) || (!line.contains("saved") && !line.contains("deleted") &&
                                                  !line.contains("failed")),
                     qPrintable("logged during the run: " + line));
        check_in_step("Zed");
        QVERIFY(combo_items(ui->profiles().widgets().profile_combo).contains("Zed"));

        ui->controller().stop();
        QTRY_VERIFY_WITH_TIMEOUT(!ui->controller().running(), 10000);
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the generated .moc file has to be included after
// the class or its meta-object code would be missing.
QTEST_MAIN(ProfilesPanelTest)
#include "profiles_panel_test.moc"
