// The settings card on the real window: form text to settings by the one
// rule set, profile to form text, and the fields that follow the two
// drop-down lists.

#include "form_support.hpp"
#include "storage/profile_store.hpp"
#include "support/settings_file.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QtTest>

#include <map>
#include <sstream>

using namespace morvane;
using namespace morvane::testing;

using Texts = QMap<QString, QString>;
// Lets a Profile travel in a QVariant, which addColumn and QFETCH need. It must stand outside any
// namespace and before the first use of the type in a data table.
Q_DECLARE_METATYPE(morvane::Profile)

namespace {

// Used for failure messages only; equality is decided by Profile's own operator. A field compared
// there but left out here would make a failed comparison print two lines that look the same. Keys
// are quoted so that blanks in them can be seen.
std::string describe(const Profile& p) {
    std::ostringstream o;
    o << "name=" << p.name << " keys=[";
    for (const auto& k : p.keys) o << '"' << k << "\" ";
    o << "] stop=" << p.stop_key << " key_mode=" << p.key_mode << " hold=" << p.hold_duration_ms
      << " hold_jit=" << p.hold_jitter_pct << " mode=" << p.interval_mode << " fixed=" << p.interval_fixed
      << " min=" << p.interval_min << " max=" << p.interval_max << " base=" << p.smart_base
      << " smart_jit=" << p.smart_jitter_pct << " auto=" << p.auto_start << " max_presses=" << p.max_presses
      << " max_runtime=" << p.max_runtime_seconds << " start=" << p.start_key << " pass=" << p.pass_stop_key;
    return o.str();
}

std::map<QString, TextVar*> form_vars(AppUI& ui) {
    // Maps the short names of the data tables to the controller's form variables. The pointers
    // reach into the given window, so the map must be fetched again after ui is replaced. The two
    // tick boxes hold no text and are missing here, and fill treats them apart.
    return {{"keys", &ui.controller().form().keys},            {"stop", &ui.controller().form().stop_key},
            {"key_mode", &ui.controller().form().key_mode},    {"hold_ms", &ui.controller().form().hold_duration_ms},
            {"hold_jit", &ui.controller().form().hold_jitter_pct}, {"mode", &ui.controller().form().interval_mode},
            {"fixed", &ui.controller().form().interval_fixed},          {"rmin", &ui.controller().form().interval_min},
            {"rmax", &ui.controller().form().interval_max},            {"base", &ui.controller().form().smart_base},
            {"sjit", &ui.controller().form().smart_jitter_pct}, {"presses", &ui.controller().form().max_presses},
            {"runtime", &ui.controller().form().max_runtime_seconds}, {"start", &ui.controller().form().start_key}};
}

// The fourteen mode-dependent widgets by the field they belong to.
std::map<QString, std::pair<QWidget*, QWidget*>> mode_widgets(AppUI& ui) {
    // Seven fields with a label and an entry each. The names match those in form_vars, so one data
    // row can speak of a field's value and of its being shown.
    return {{"hold_ms", {ui.form().widgets().hold_ms_label, ui.form().widgets().hold_ms_entry}},
            {"hold_jit", {ui.form().widgets().hold_jit_label, ui.form().widgets().hold_jit_entry}},
            {"fixed", {ui.form().widgets().fixed_label, ui.form().widgets().fixed_entry}},
            {"rmin", {ui.form().widgets().rmin_label, ui.form().widgets().rmin_entry}},
            {"rmax", {ui.form().widgets().rmax_label, ui.form().widgets().rmax_entry}},
            {"base", {ui.form().widgets().smart_base_label, ui.form().widgets().smart_base_entry}},
            {"sjit", {ui.form().widgets().smart_jit_label, ui.form().widgets().smart_jit_entry}}};
}

// Gives the sorted names of the fields on view. A field with only one of its two widgets shown
// gets the suffix "(half)", which matches no expected name and so fails the comparison. isHidden
// is used because it tells whether the widget itself was hidden, even while its window is not on
// screen.
QStringList shown_fields(AppUI& ui) {
    QStringList out;
    for (const auto& [name, pair] : mode_widgets(ui)) {
        // A label and its entry are shown or hidden together.
        if (pair.first->isHidden() != pair.second->isHidden()) out << name + "(half)";
        else if (!pair.first->isHidden()) out << name;
    }
    out.sort();
    return out;
}

// What a drop-down list shows: its entry, or the text outside its values.
QString shown_text(const QComboBox* c) { return c->currentIndex() >= 0 ? c->currentText() : c->placeholderText(); }

// What the rule set makes of the form the window shows, as a profile.
Profile collected(AppUI& ui, const char* name) { return read_profile(ui.controller().form().text(), name); }

// Sets just the name and the key e and leaves the rest to Profile's own defaults. The expected
// profiles in the tables start from this, so a changed default shows up in many rows at once.
Profile with_defaults(const char* name) {
    Profile p;
    p.name = name;
    p.keys = {"e"};
    return p;
}

}  // namespace

// init builds a window on a folder without a settings file, so a test starts with a single Default
// profile unless it calls open_with. Both slots run again for each data row, so edits never carry
// over.
class SettingsFormTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempAppData> appdata;
    // Destroyed before appdata, being declared after it.
    std::unique_ptr<AppUI> ui;

    // A window on a settings file that holds `stored` beside Default, with
    // `stored` picked in the list as a user picks it.
    void open_with(const Profile& stored) {
        ui.reset();
        ordered_json doc;
        // Default is made the active profile on purpose. The stored one then reaches the form
        // through a pick and not through the start of the window.
        doc["active"] = "Default";
        doc["profiles"]["Default"] = with_defaults("Default").to_dict();
        doc["profiles"][stored.name] = stored.to_dict();
        appdata->put_file(doc.dump(2));
        ui = make_window();
        // A failed pick returns from this helper only, and the test goes on with Default in the
        // form.
        QVERIFY(ui->profiles().pick(QString::fromStdString(stored.name)).done());
    }

    // Puts values into the form variables by name, as a program would and not by key presses.
    // Fields that are not named keep what they show.
    void fill(const Texts& texts) {
        auto vars = form_vars(*ui);
        for (auto it = texts.begin(); it != texts.end(); ++it) {
            if (it.key() == "auto_start" || it.key() == "pass_stop") {
                QCheckBox* check =
                    it.key() == "auto_start" ? ui->form().widgets().autostart_chk : ui->form().widgets().pass_stop_chk;
                // click toggles the box, so it is used only when the state differs from the wanted
                // one. "1" means ticked and any other text means unticked.
                if (check->isChecked() != (it.value() == "1")) check->click();
                continue;
            }
            // A misspelled name in a data row is reported here, where at() below would throw.
            QVERIFY2(vars.count(it.key()), qPrintable("no form field " + it.key()));
            vars.at(it.key())->set(it.value());
        }
    }

private slots:
    void init() {
        appdata = std::make_unique<TempAppData>();
        QVERIFY(appdata->ok());
        ui = make_window();
    }
    void cleanup() {
        ui.reset();
        appdata.reset();
    }

    // The lambda row hands a default profile to change, so a row names just the fields that should
    // differ from the defaults. A value that ends up at its default, such as the stop key "  F12 "
    // becoming f12, therefore appears in the texts but not in the change.
    void rules_data() {
        QTest::addColumn<Texts>("texts");
        QTest::addColumn<Profile>("want");
        auto row = [](const char* tag, Texts t, auto change) {
            Profile p = with_defaults("T");
            change(p);
            QTest::newRow(tag) << t << p;
        };
        row("form as loaded", {}, [](Profile&) {});
        row("keys and stop key trimmed and lower-cased", {{"keys", "e, space, F1"}, {"stop", "  F12 "}},
            [](Profile& p) { p.keys = {"e", "space", "f1"}; });
        // Splits at the commas into a blank, " Page Up ", an empty piece, " e" and "e". The first
        // and third are dropped and the others trimmed, so page up, e and e remain.
        row("empty key pieces dropped, repeats and inner blanks kept", {{"keys", " , Page Up ,, e,e"}},
            [](Profile& p) { p.keys = {"page up", "e", "e"}; });
        // Both numbers are readable and too large, so they are cut to the upper bounds: 700000 to
        // 600000 and 99 to 80.
        row("hold above bounds", {{"key_mode", "hold"}, {"hold_ms", "700000"}, {"hold_jit", "99"}},
            [](Profile& p) {
                p.key_mode = "hold";
                p.hold_duration_ms = 600000;
                p.hold_jitter_pct = 80;
            });
        // The lower bounds differ: the duration must be at least 1, while the jitter may be 0.
        row("hold below bounds", {{"key_mode", "hold"}, {"hold_ms", "0"}, {"hold_jit", "-5"}},
            [](Profile& p) {
                p.key_mode = "hold";
                p.hold_duration_ms = 1;
                p.hold_jitter_pct = 0;
            });
        // The hold fields count even in press mode. "abc" cannot be read and gives the default
        // 300, while 250.9 can be read and is cut to 80.
        row("hidden hold fields still read", {{"key_mode", "press"}, {"hold_ms", "abc"}, {"hold_jit", "250.9"}},
            [](Profile& p) {
                p.hold_duration_ms = 300;
                p.hold_jitter_pct = 80;
            });
        // 1e300 is still a finite number and is clamped to 600000. 1e309 is beyond the range of a
        // double, so it counts as unreadable and gives the default 13, just as nan gives the
        // default jitter 0.
        row("huge, overflowing and NaN numbers", {{"hold_ms", "1e300"}, {"hold_jit", "nan"}, {"fixed", "1e309"}},
            [](Profile& p) {
                p.hold_duration_ms = 600000;
                p.hold_jitter_pct = 0;
                p.interval_fixed = 13;
            });
        // The maximum 20 is readable but lies below the minimum 30, so it is raised to 30. The
        // smart base -1 goes up to its bound 1, and the empty jitter gives its default 12.
        row("fixed below bound, hidden random and smart fields read",
            {{"fixed", "0"}, {"rmin", "30"}, {"rmax", "20"}, {"base", "-1"}, {"sjit", ""}}, [](Profile& p) {
                p.interval_fixed = 1;
                p.interval_min = 30;
                p.interval_max = 30;
                p.smart_base = 1;
                p.smart_jitter_pct = 12;
            });
        // An unreadable maximum becomes 18 and stays there, although the minimum is 30. The
        // raising to the minimum applies to a maximum that could be read, as the next row shows.
        row("unreadable max keeps its default below the minimum",
            {{"mode", "random"}, {"rmin", "30"}, {"rmax", "abc"}, {"fixed", " 7 "}}, [](Profile& p) {
                p.interval_mode = "random";
                p.interval_min = 30;
                p.interval_max = 18;
                p.interval_fixed = 7;
            });
        // The minimum falls back to 10, and the readable maximum 5 is then raised to that 10, not
        // to anything typed. Hexadecimal is not accepted, so 0x10 gives the default 13 and not 16.
        row("unreadable min gives its default, max raised to it",
            {{"mode", "random"}, {"rmin", "abc"}, {"rmax", "5"}, {"fixed", "0x10"}}, [](Profile& p) {
                p.interval_mode = "random";
                p.interval_min = 10;
                p.interval_max = 10;
                p.interval_fixed = 13;
            });
        // The exponent form is read as a number, so 1e3 gives 1000, and the jitter 81 is cut to
        // 80.
        row("smart values and exponent", {{"mode", "smart"}, {"base", "1e3"}, {"sjit", "81"}}, [](Profile& p) {
            p.interval_mode = "smart";
            p.smart_base = 1000;
            p.smart_jitter_pct = 80;
        });
        row("modes trimmed and case-folded", {{"key_mode", "hold "}, {"mode", " RANDOM "}}, [](Profile& p) {
            p.key_mode = "hold";
            p.interval_mode = "random";
        });
        // Unknown modes are no error: the key mode falls back to press and the interval mode to
        // fixed, as the unchanged default profile says.
        row("modes outside the lists", {{"key_mode", "turbo"}, {"mode", "warp"}}, [](Profile&) {});
        row("empty modes", {{"key_mode", ""}, {"mode", ""}}, [](Profile&) {});
        row("auto start ticked", {{"auto_start", "1"}}, [](Profile& p) { p.auto_start = true; });
        // The run limits: whole numbers from 0 (none) to their largest.
        row("run limits and start key", {{"presses", "10"}, {"runtime", " 300 "}, {"start", "  F9 "}},
            [](Profile& p) {
                p.max_presses = 10;
                p.max_runtime_seconds = 300;
                p.start_key = "f9";
            });
        // One above the largest press count is cut to 1000000, and 1e7 seconds to 999999.
        row("run limits above bounds", {{"presses", "1000001"}, {"runtime", "1e7"}}, [](Profile& p) {
            p.max_presses = 1000000;
            p.max_runtime_seconds = 999999;
        });
        // The largest values themselves pass unchanged, which together with the row above pins the
        // bounds exactly.
        row("run limits at bounds", {{"presses", "1000000"}, {"runtime", "999999"}}, [](Profile& p) {
            p.max_presses = 1000000;
            p.max_runtime_seconds = 999999;
        });
        // Both end at 0, which stands for no limit, so a negative entry does not stop a run at
        // once.
        row("run limits below zero are none", {{"presses", "-3"}, {"runtime", "-0.5"}}, [](Profile&) {});
        // Fractions are cut off and not rounded: 59.99 gives 59, where rounding would give 60.
        row("run limits with fractions cut", {{"presses", "2.9"}, {"runtime", "59.99"}}, [](Profile& p) {
            p.max_presses = 2;
            p.max_runtime_seconds = 59;
        });
        row("run limits unreadable or empty are none", {{"presses", "ten"}, {"runtime", ""}}, [](Profile&) {});
        // A blank start key is allowed and simply means none. A blank stop key is an error
        // instead, as the validation rows show.
        row("blank start key is none, stop key let through", {{"start", "   "}, {"pass_stop", "1"}},
            [](Profile& p) { p.pass_stop_key = true; });
    }

    void rules() {
        QFETCH(Texts, texts);
        QFETCH(Profile, want);
        fill(texts);
        // Taken after the form is filled, so the comparison below covers the reading alone.
        const QByteArray file = settings_bytes(*appdata);
        const Profile got = collected(*ui, "T");
        QVERIFY2(got == want, ("collected " + describe(got) + "\nwanted    " + describe(want)).c_str());

        // Reading touches neither the store nor what the form shows.
        QCOMPARE(ui->controller().profiles(), QStringList{"Default"});
        QCOMPARE(settings_bytes(*appdata), file);
        auto vars = form_vars(*ui);
        // auto_start and pass_stop are not text variables and are passed over here. The other
        // fields must still hold the raw text, so cleaning up the values happens in the profile
        // and not in the form.
        for (auto it = texts.begin(); it != texts.end(); ++it)
            if (vars.count(it.key())) QCOMPARE(vars.at(it.key())->get(), it.value());
    }

    // In the last row both fields are wrong and only the message about the keys is expected, which
    // fixes the order of the two checks.
    void validation_data() {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("stop");
        QTest::addColumn<QString>("message");
        const QString keys_msg = "Keys list cannot be empty. Example: e, space, f1";
        const QString stop_msg = "Stop key cannot be empty. Example: f12";
        QTest::newRow("empty keys") << "" << "f12" << keys_msg;
        QTest::newRow("only commas and blanks") << ", , " << "f12" << keys_msg;
        QTest::newRow("blank stop key") << "e" << "   " << stop_msg;
        QTest::newRow("both empty: keys reported") << "" << "" << keys_msg;
    }

    void validation() {
        QFETCH(QString, keys);
        QFETCH(QString, stop);
        QFETCH(QString, message);
        // Other fields changed too, so a partial apply would show.
        fill({{"keys", keys}, {"stop", stop}, {"fixed", "77"}, {"mode", "random"}, {"hold_ms", "900"}});
        const QByteArray file_before = settings_bytes(*appdata);

        // The call must throw. If it returns, QFAIL ends the test, so a form wrongly accepted
        // cannot pass unnoticed.
        try {
            read_form(ui->controller().form().text());
            QFAIL("the rules accepted the form");
        } catch (const ValidationError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), message);
        }

        // A start fails with the same message, and nothing runs.
        const StartOutcome started = ui->controller().start();
        QCOMPARE(int(started.kind), int(StartOutcome::Kind::failed));
        QCOMPARE(started.reason, message);
        QVERIFY(!ui->controller().running());
        QCOMPARE(settings_bytes(*appdata), file_before);
        QCOMPARE(ui->controller().form().keys.get(), keys);
    }

    // shown lists the texts a row cares about and may be partial, since load checks the remaining
    // variables only for having been replaced. The field names are sorted here to match the result
    // of shown_fields.
    void load_data() {
        QTest::addColumn<Profile>("stored");
        QTest::addColumn<Texts>("shown");
        QTest::addColumn<QStringList>("fields");
        auto row = [](const char* tag, auto change, Texts shown, QStringList fields) {
            Profile p = with_defaults("P");
            change(p);
            fields.sort();
            QTest::newRow(tag) << p << shown << fields;
        };
        row("defaults", [](Profile&) {},
            {{"keys", "e"}, {"stop", "f12"}, {"key_mode", "press"}, {"hold_ms", "300"}, {"hold_jit", "0"},
             {"mode", "fixed"}, {"fixed", "13"}, {"rmin", "10"}, {"rmax", "18"}, {"base", "13"}, {"sjit", "12"},
             {"presses", "0"}, {"runtime", "0"}, {"start", ""}},
            {"fixed"});
        row("run limits, start key and the stop key let through",
            [](Profile& p) {
                p.max_presses = 10;
                p.max_runtime_seconds = 300;
                p.start_key = "ctrl+f9";
                p.pass_stop_key = true;
            },
            {{"presses", "10"}, {"runtime", "300"}, {"start", "ctrl+f9"}}, {"fixed"});
        // Loading shows stored numbers untouched, even a duration above the 600000 limit and a
        // minimum of 20 over a maximum of 5. The bounds are applied when the form is read, not
        // when it is filled.
        row("key list joined, hold and random shown, values as stored (no clamping)",
            [](Profile& p) {
                p.keys = {"e", "space"};
                p.key_mode = "hold";
                p.hold_duration_ms = 2500000;
                p.interval_mode = "random";
                p.interval_fixed = 0;
                p.interval_min = 20;
                p.interval_max = 5;
                p.auto_start = true;
            },
            {{"keys", "e, space"}, {"key_mode", "hold"}, {"hold_ms", "2500000"}, {"mode", "random"},
             {"fixed", "0"}, {"rmin", "20"}, {"rmax", "5"}},
            {"hold_ms", "hold_jit", "rmin", "rmax"});
        // The hold fields appear for exactly "hold", so the trailing blank keeps them hidden,
        // although the rule set would trim it and read the mode as hold.
        row("key mode with a trailing blank shows no hold fields",
            [](Profile& p) { p.key_mode = "hold "; }, {{"key_mode", "hold "}}, {"fixed"});
        // Anything that is neither fixed nor random shows the smart fields, while the rule set
        // would read "weird" as fixed.
        row("interval mode outside the list shows the smart fields",
            [](Profile& p) {
                p.interval_mode = "weird";
                p.smart_base = -3;
            },
            {{"mode", "weird"}, {"base", "-3"}}, {"base", "sjit"});
        // Unlike the key mode, the interval mode is trimmed before it is compared, so " random"
        // shows the two random fields.
        row("interval mode test trims", [](Profile& p) { p.interval_mode = " random"; },
            {{"mode", " random"}}, {"rmin", "rmax"});
        // Empty stored texts for the stop key and the modes are replaced by their defaults on
        // loading, so the form never starts with a blank stop key from such a file.
        row("empty texts show their defaults",
            [](Profile& p) {
                p.stop_key = "";
                p.key_mode = "";
                p.interval_mode = "";
            },
            {{"stop", "f12"}, {"key_mode", "press"}, {"mode", "fixed"}}, {"fixed"});
        row("smart mode", [](Profile& p) { p.interval_mode = "smart"; }, {{"mode", "smart"}}, {"base", "sjit"});
        // Joined, longer than the 32767 characters an entry takes by default.
        row("a long key list is shown and read back whole",
            [](Profile& p) { p.keys = std::vector<std::string>(9000, "f10"); }, {}, {"fixed"});
    }

    // Loads a stored profile over a form that was filled with other values. open_with has already
    // picked it once, and the second pick inside this test must replace all the edits made in
    // between.
    void load() {
        QFETCH(Profile, stored);
        QFETCH(Texts, shown);
        QFETCH(QStringList, fields);
        open_with(stored);
        // Start from a form that differs everywhere, so every value is set.
        fill({{"keys", "x"}, {"stop", "x"}, {"key_mode", "x"}, {"hold_ms", "x"}, {"hold_jit", "x"},
              {"mode", "x"}, {"fixed", "x"}, {"rmin", "x"}, {"rmax", "x"}, {"base", "x"}, {"sjit", "x"},
              {"presses", "x"}, {"runtime", "x"}, {"start", "x"}});
        // Both tick boxes are set to the opposite of the stored value, so a load that forgot them
        // would be noticed for true as well as for false.
        ui->form().widgets().autostart_chk->setChecked(!stored.auto_start);
        ui->form().widgets().pass_stop_chk->setChecked(!stored.pass_stop_key);

        // Picked again, as a user does: the unsaved edits go.
        QVERIFY(ui->profiles().pick(QString::fromStdString(stored.name)).done());

        auto vars = form_vars(*ui);
        for (auto it = shown.begin(); it != shown.end(); ++it) QCOMPARE(vars.at(it.key())->get(), it.value());
        // x was written into all the text variables and is no stored value in the table, so
        // finding it means that the load skipped the field.
        for (const auto& [name, var] : vars) QVERIFY2(var->get() != "x", qPrintable(name + " was not loaded"));
        QCOMPARE(ui->form().widgets().autostart_chk->isChecked(), stored.auto_start);
        QCOMPARE(ui->controller().form().auto_start.get(), stored.auto_start);
        QCOMPARE(ui->controller().form().pass_stop_key.get(), stored.pass_stop_key);
        // Which fields are on view follows from the loaded modes, so this also checks that a load
        // updates the visibility and not just the texts.
        QCOMPARE(shown_fields(*ui), fields);
        // The widgets show the values, the odd mode texts included.
        QCOMPARE(ui->form().widgets().keys_entry->text(), ui->controller().form().keys.get());
        // A mode such as "weird" has no entry in the list. The combo then has no current index and
        // shows the text as its placeholder, which shown_text reads.
        QCOMPARE(shown_text(ui->form().widgets().key_mode_combo), ui->controller().form().key_mode.get());
        QCOMPARE(shown_text(ui->form().widgets().mode_combo), ui->controller().form().interval_mode.get());
        // An odd mode must not be added as an entry: the lists keep their two and three values.
        QCOMPARE(ui->form().widgets().key_mode_combo->count(), 2);
        QCOMPARE(ui->form().widgets().mode_combo->count(), 3);

        // Collecting what was shown gives the stored list back.
        QCOMPARE(collected(*ui, "P").keys, stored.keys);
    }

    void picking_modes_shows_their_fields() {
        // The stored profile has an odd interval mode; the list still offers
        // only its three values.
        Profile p = with_defaults("P");
        // "weird" leaves the combo without a current entry, so the first Down key below lands on
        // the first value.
        p.interval_mode = "weird";
        open_with(p);
        QCOMPARE(shown_fields(*ui), (QStringList{"base", "sjit"}));

        // The keys go to the closed combo, where Down and Up change the entry directly. Each step
        // must reach the form variable and the visible fields at once.
        ui->form().widgets().mode_combo->setFocus();
        QTest::keyClick(ui->form().widgets().mode_combo, Qt::Key_Down);  // first entry after no current one
        QCOMPARE(ui->controller().form().interval_mode.get(), QString("fixed"));
        QCOMPARE(shown_fields(*ui), QStringList{"fixed"});
        QTest::keyClick(ui->form().widgets().mode_combo, Qt::Key_Down);
        QCOMPARE(ui->controller().form().interval_mode.get(), QString("random"));
        QCOMPARE(shown_fields(*ui), (QStringList{"rmax", "rmin"}));
        QTest::keyClick(ui->form().widgets().mode_combo, Qt::Key_Down);
        QCOMPARE(ui->controller().form().interval_mode.get(), QString("smart"));
        QCOMPARE(shown_fields(*ui), (QStringList{"base", "sjit"}));

        ui->form().widgets().key_mode_combo->setFocus();
        QTest::keyClick(ui->form().widgets().key_mode_combo, Qt::Key_Down);
        QCOMPARE(ui->controller().form().key_mode.get(), QString("hold"));
        // The two lists act independently: choosing hold adds its two fields and leaves the smart
        // ones in place.
        QCOMPARE(shown_fields(*ui), (QStringList{"base", "hold_jit", "hold_ms", "sjit"}));
        QTest::keyClick(ui->form().widgets().key_mode_combo, Qt::Key_Up);
        QCOMPARE(ui->controller().form().key_mode.get(), QString("press"));
        QCOMPARE(shown_fields(*ui), (QStringList{"base", "sjit"}));

        // The lists cannot be typed into.
        QTest::keyClicks(ui->form().widgets().key_mode_combo, "xyz");
        // No entry of either list begins with x, y or z, so the keys cannot select one by its
        // first letter either. A change here would mean that the text itself was accepted.
        QTest::keyClicks(ui->form().widgets().mode_combo, "xyz");
        QCOMPARE(ui->controller().form().key_mode.get(), QString("press"));
        QCOMPARE(ui->controller().form().interval_mode.get(), QString("smart"));
    }

    void typed_text_reaches_the_profile() {
        // Typed into the real entries, the hidden hold duration included.
        QCOMPARE(ui->controller().form().key_mode.get(), QString("press"));
        // Makes sure the field really is hidden, so that the typing below tests a value the user
        // cannot see.
        QVERIFY(ui->form().widgets().hold_ms_entry->isHidden());
        type_into(ui->form().widgets().keys_entry, "Q, w");
        type_into(ui->form().widgets().stop_entry, "F10");
        type_into(ui->form().widgets().hold_ms_entry, "abc");
        type_into(ui->form().widgets().fixed_entry, "2.5");
        const Profile p = collected(*ui, "T");
        QCOMPARE(p.keys, (std::vector<std::string>{"q", "w"}));
        QCOMPARE(p.stop_key, std::string("f10"));
        // The hidden "abc" is read like any other field and gives the default 300. The typed 2.5
        // is cut to 2.
        QCOMPARE(p.hold_duration_ms, std::int64_t(300));
        QCOMPARE(p.interval_fixed, std::int64_t(2));
    }

    void fields_set_from_code_are_read() {
        // The inputs hold the form: what code puts into them is what the
        // rule set reads, exactly as typed text would be.
        auto keyboard = std::make_shared<FakeKeyboard>();
        // The window from init has a keyboard the test cannot look at, so a new one is made around
        // this one, whose presses are checked further down.
        ui.reset();
        ui = make_window(keyboard);
        QCOMPARE(ui->form().widgets().keys_entry->text(), QString("e"));  // the Default profile as loaded

        // setText sends textChanged but not textEdited, so a form that listened for typing alone
        // would miss these values.
        ui->form().widgets().keys_entry->setText("q");
        ui->form().widgets().stop_entry->setText("F9");
        // On a list that cannot be edited, setCurrentText selects the entry with that text, so the
        // mode has to be one of the offered values.
        ui->form().widgets().key_mode_combo->setCurrentText("hold");
        ui->form().widgets().hold_ms_entry->setText("5");
        ui->form().widgets().hold_jit_entry->setText("10");
        ui->form().widgets().mode_combo->setCurrentText("random");
        ui->form().widgets().fixed_entry->setText("7");
        ui->form().widgets().rmin_entry->setText("30");
        ui->form().widgets().rmax_entry->setText("40");
        ui->form().widgets().smart_base_entry->setText("21");
        ui->form().widgets().smart_jit_entry->setText("5");
        ui->form().widgets().autostart_chk->setChecked(true);

        // Each value set above differs from its default, so a field that was not read shows up as
        // a mismatch. F9 is expected as f9, since the rules apply here too.
        Profile want = with_defaults("T");
        want.keys = {"q"};
        want.stop_key = "f9";
        want.key_mode = "hold";
        want.hold_duration_ms = 5;
        want.hold_jitter_pct = 10;
        want.interval_mode = "random";
        want.interval_fixed = 7;
        want.interval_min = 30;
        want.interval_max = 40;
        want.smart_base = 21;
        want.smart_jitter_pct = 5;
        want.auto_start = true;
        const Profile got = collected(*ui, "T");
        QVERIFY2(got == want, ("collected " + describe(got) + "\nwanted    " + describe(want)).c_str());

        // The test press uses the form as it stands, with key q and hold mode. It goes on after
        // the call returns, so the key and the log line are waited for. "held" in the line shows
        // that the mode was read as well.
        ui->controller().test();
        QTRY_COMPARE(keyboard->pressed(), std::vector<std::string>{"q"});
        QTRY_VERIFY_WITH_TIMEOUT(log_texts(*ui).contains("Test held 'q'"), 5000);

        // Labels only show what is reported: text put into them changes
        // nothing, and the next report shows over it.
        for (QLabel* label : {ui->header().widgets().status_label, ui->controls().widgets().presses_label,
                              ui->controls().widgets().runtime_label})
            label->setText("set from code");
        QCOMPARE(int(ui->controller().status()), int(RunStatus::stopped));
        // Reports five presses and five seconds, which must appear as 5 and 0:00:05 over the text
        // just put in.
        ui->controller().update_stats(5, 5);
        // The status was stopped already, so this reports no change. The label must be written all
        // the same, or it would keep the foreign text.
        ui->controller().set_status(RunStatus::stopped);
        settle();
        QCOMPARE(ui->header().widgets().status_label->text(), QString("STOPPED"));
        QCOMPARE(ui->controls().widgets().presses_label->text(), QString("5"));
        QCOMPARE(ui->controls().widgets().runtime_label->text(), QString("0:00:05"));
    }

    void unconvertible_stored_profile_still_opens() {
        // A hand-edited file: wrong kinds of value in the active profile.
        ui.reset();
        appdata.reset();
        appdata = std::make_unique<TempAppData>();
        // The file is valid JSON but nearly all the values in Odd have the wrong kind: a number
        // and a null as keys, an array and an object as modes, text for a number, and 1e300, which
        // no 64-bit integer can hold.
        appdata->put_file(R"({"active": "Odd", "profiles": {
            "Default": {"name": "Default", "keys": ["e"]},
            "Odd": {"name": "Odd", "keys": [1, null], "stop_key": null, "key_mode": ["hold"],
                    "hold_duration_ms": "lots", "interval_mode": {"x": 1}, "interval_fixed": 1e300,
                    "interval_min": null, "smart_jitter_pct": true}}})");
        // An exception from the window becomes a failure that carries its message.
        try {
            ui = make_window();
        } catch (const std::exception& e) {
            QFAIL(qPrintable(QString("window did not open: ") + e.what()));
        }
        // Odd stays the active profile. It is not dropped or exchanged for Default, so the save
        // below goes over it.
        QCOMPARE(ui->profiles().widgets().profile_combo->currentText(), QString("Odd"));
        // Whatever the form shows for the odd values, it stays usable: a
        // valid form saves a clean profile over the odd one.
        type_into(ui->form().widgets().keys_entry, "e");
        // Keys and stop key are the two fields that can make a save fail, so these are typed anew.
        // The others may hold anything, since the rules turn an unreadable value into a default.
        type_into(ui->form().widgets().stop_entry, "f12");
        ModalRobot robot(*ui);
        click(ui->profiles().widgets().save_profile_btn);
        QVERIFY(robot.all_answered());
        const auto doc = settings_document(*appdata);
        QVERIFY(doc.is_object());
        const auto& odd = doc["profiles"]["Odd"];
        QCOMPARE(odd["keys"], ordered_json::array({"e"}));
        // Each of these was text, a null, a boolean or a floating-point number before. Asking for
        // an integer, and not just for a number, also catches a 1e300 carried over unchanged.
        for (const char* k : {"hold_duration_ms", "interval_fixed", "interval_min", "smart_jitter_pct"})
            QVERIFY2(odd[k].is_number_integer(), k);
    }
};

// The .moc file must follow the class here as well, because Q_OBJECT is used in a .cpp file.
QTEST_MAIN(SettingsFormTest)
#include "settings_form_test.moc"
