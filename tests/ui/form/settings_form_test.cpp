// The settings card on the real window: form text to profile and to engine
// settings by the one rule set, profile to form text, and the fields that
// follow the two drop-down lists.

#include "form_support.hpp"
#include "storage/profile_store.hpp"
#include "support/settings_file.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QtTest>

#include <map>
#include <sstream>

using namespace morvane;
using namespace morvane::testing;

using Texts = QMap<QString, QString>;
Q_DECLARE_METATYPE(morvane::Profile)

namespace {

std::string describe(const Profile& p) {
    std::ostringstream o;
    o << "name=" << p.name << " keys=[";
    for (const auto& k : p.keys) o << '"' << k << "\" ";
    o << "] stop=" << p.stop_key << " key_mode=" << p.key_mode << " hold=" << p.hold_duration_ms
      << " hold_jit=" << p.hold_jitter_pct << " mode=" << p.interval_mode << " fixed=" << p.interval_fixed
      << " min=" << p.interval_min << " max=" << p.interval_max << " base=" << p.smart_base
      << " smart_jit=" << p.smart_jitter_pct << " auto=" << p.auto_start;
    return o.str();
}

std::map<QString, TextVar*> form_vars(AppUI& ui) {
    return {{"keys", &ui.keys_var},            {"stop", &ui.stop_var},
            {"key_mode", &ui.key_mode_var},    {"hold_ms", &ui.hold_ms_var},
            {"hold_jit", &ui.hold_jitter_var}, {"mode", &ui.mode_var},
            {"fixed", &ui.fixed_var},          {"rmin", &ui.rmin_var},
            {"rmax", &ui.rmax_var},            {"base", &ui.smart_base_var},
            {"sjit", &ui.smart_jitter_var}};
}

// The fourteen mode-dependent widgets by the field they belong to.
std::map<QString, std::pair<QWidget*, QWidget*>> mode_widgets(AppUI& ui) {
    return {{"hold_ms", {ui.hold_ms_label, ui.hold_ms_entry}},
            {"hold_jit", {ui.hold_jit_label, ui.hold_jit_entry}},
            {"fixed", {ui.fixed_label, ui.fixed_entry}},
            {"rmin", {ui.rmin_label, ui.rmin_entry}},
            {"rmax", {ui.rmax_label, ui.rmax_entry}},
            {"base", {ui.smart_base_label, ui.smart_base_entry}},
            {"sjit", {ui.smart_jit_label, ui.smart_jit_entry}}};
}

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

// The run settings in a profile's record, the modes by their names.
Profile as_profile(const RunSettings& s) {
    Profile p;
    p.set_run_settings(s);
    return p;
}

Profile with_defaults(const char* name) {
    Profile p;
    p.name = name;
    p.keys = {"e"};
    return p;
}

}  // namespace

class SettingsFormTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempAppData> appdata;
    std::unique_ptr<AppUI> ui;

    void fill(const Texts& texts) {
        auto vars = form_vars(*ui);
        for (auto it = texts.begin(); it != texts.end(); ++it) {
            if (it.key() == "auto_start") {
                if (ui->autostart_chk->isChecked() != (it.value() == "1")) ui->autostart_chk->click();
                continue;
            }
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
        row("empty key pieces dropped, repeats and inner blanks kept", {{"keys", " , Page Up ,, e,e"}},
            [](Profile& p) { p.keys = {"page up", "e", "e"}; });
        row("hold above bounds", {{"key_mode", "hold"}, {"hold_ms", "700000"}, {"hold_jit", "99"}},
            [](Profile& p) {
                p.key_mode = "hold";
                p.hold_duration_ms = 600000;
                p.hold_jitter_pct = 80;
            });
        row("hold below bounds", {{"key_mode", "hold"}, {"hold_ms", "0"}, {"hold_jit", "-5"}},
            [](Profile& p) {
                p.key_mode = "hold";
                p.hold_duration_ms = 1;
                p.hold_jitter_pct = 0;
            });
        row("hidden hold fields still read", {{"key_mode", "press"}, {"hold_ms", "abc"}, {"hold_jit", "250.9"}},
            [](Profile& p) {
                p.hold_duration_ms = 300;
                p.hold_jitter_pct = 80;
            });
        row("huge, overflowing and NaN numbers", {{"hold_ms", "1e300"}, {"hold_jit", "nan"}, {"fixed", "1e309"}},
            [](Profile& p) {
                p.hold_duration_ms = 600000;
                p.hold_jitter_pct = 0;
                p.interval_fixed = 13;
            });
        row("fixed below bound, hidden random and smart fields read",
            {{"fixed", "0"}, {"rmin", "30"}, {"rmax", "20"}, {"base", "-1"}, {"sjit", ""}}, [](Profile& p) {
                p.interval_fixed = 1;
                p.interval_min = 30;
                p.interval_max = 30;
                p.smart_base = 1;
                p.smart_jitter_pct = 12;
            });
        row("unreadable max keeps its default below the minimum",
            {{"mode", "random"}, {"rmin", "30"}, {"rmax", "abc"}, {"fixed", " 7 "}}, [](Profile& p) {
                p.interval_mode = "random";
                p.interval_min = 30;
                p.interval_max = 18;
                p.interval_fixed = 7;
            });
        row("unreadable min gives its default, max raised to it",
            {{"mode", "random"}, {"rmin", "abc"}, {"rmax", "5"}, {"fixed", "0x10"}}, [](Profile& p) {
                p.interval_mode = "random";
                p.interval_min = 10;
                p.interval_max = 10;
                p.interval_fixed = 13;
            });
        row("smart values and exponent", {{"mode", "smart"}, {"base", "1e3"}, {"sjit", "81"}}, [](Profile& p) {
            p.interval_mode = "smart";
            p.smart_base = 1000;
            p.smart_jitter_pct = 80;
        });
        row("modes trimmed and case-folded", {{"key_mode", "hold "}, {"mode", " RANDOM "}}, [](Profile& p) {
            p.key_mode = "hold";
            p.interval_mode = "random";
        });
        row("modes outside the lists", {{"key_mode", "turbo"}, {"mode", "warp"}}, [](Profile&) {});
        row("empty modes", {{"key_mode", ""}, {"mode", ""}}, [](Profile&) {});
        row("auto start ticked", {{"auto_start", "1"}}, [](Profile& p) { p.auto_start = true; });
    }

    void rules() {
        QFETCH(Texts, texts);
        QFETCH(Profile, want);
        fill(texts);
        const Profile got = ui->_collect_profile_from_ui("T");
        QVERIFY2(got == want, ("collected " + describe(got) + "\nwanted    " + describe(want)).c_str());

        // A run's settings come from the same rows (no auto-start there).
        Profile applied = as_profile(ui->_run_settings_from_ui());
        applied.name = want.name;
        applied.auto_start = want.auto_start;
        QVERIFY2(applied == want, ("applied " + describe(applied) + "\nwanted  " + describe(want)).c_str());

        // Neither touches the store or what the form shows.
        QCOMPARE(ui->store->list_profiles(), std::vector<std::string>{"Default"});
        auto vars = form_vars(*ui);
        for (auto it = texts.begin(); it != texts.end(); ++it)
            if (vars.count(it.key())) QCOMPARE(vars.at(it.key())->get(), it.value());
    }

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

        try {
            ui->_collect_profile_from_ui("T");
            QFAIL("collect accepted the form");
        } catch (const ValidationError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), message);
        }

        try {
            ui->_run_settings_from_ui();
            QFAIL("the run settings accepted the form");
        } catch (const ValidationError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), message);
        }
        QCOMPARE(settings_bytes(*appdata), file_before);
        QCOMPARE(ui->keys_var.get(), keys);
    }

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
             {"mode", "fixed"}, {"fixed", "13"}, {"rmin", "10"}, {"rmax", "18"}, {"base", "13"}, {"sjit", "12"}},
            {"fixed"});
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
        row("key mode with a trailing blank shows no hold fields",
            [](Profile& p) { p.key_mode = "hold "; }, {{"key_mode", "hold "}}, {"fixed"});
        row("interval mode outside the list shows the smart fields",
            [](Profile& p) {
                p.interval_mode = "weird";
                p.smart_base = -3;
            },
            {{"mode", "weird"}, {"base", "-3"}}, {"base", "sjit"});
        row("interval mode test trims", [](Profile& p) { p.interval_mode = " random"; },
            {{"mode", " random"}}, {"rmin", "rmax"});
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

    void load() {
        QFETCH(Profile, stored);
        QFETCH(Texts, shown);
        QFETCH(QStringList, fields);
        ui->store->upsert_profile(stored);
        // Start from a form that differs everywhere, so every value is set.
        fill({{"keys", "x"}, {"stop", "x"}, {"key_mode", "x"}, {"hold_ms", "x"}, {"hold_jit", "x"},
              {"mode", "x"}, {"fixed", "x"}, {"rmin", "x"}, {"rmax", "x"}, {"base", "x"}, {"sjit", "x"}});
        ui->autostart_chk->setChecked(!stored.auto_start);

        ui->load_profile(QString::fromStdString(stored.name));

        auto vars = form_vars(*ui);
        for (auto it = shown.begin(); it != shown.end(); ++it) QCOMPARE(vars.at(it.key())->get(), it.value());
        for (const auto& [name, var] : vars) QVERIFY2(var->get() != "x", qPrintable(name + " was not loaded"));
        QCOMPARE(ui->autostart_chk->isChecked(), stored.auto_start);
        QCOMPARE(ui->auto_start_var.get(), stored.auto_start);
        QCOMPARE(shown_fields(*ui), fields);
        // The widgets show the values, the odd mode texts included.
        QCOMPARE(ui->keys_entry->text(), ui->keys_var.get());
        QCOMPARE(shown_text(ui->key_mode_combo), ui->key_mode_var.get());
        QCOMPARE(shown_text(ui->mode_combo), ui->mode_var.get());
        QCOMPARE(ui->key_mode_combo->count(), 2);
        QCOMPARE(ui->mode_combo->count(), 3);

        // Collecting what was shown gives the stored list back.
        QCOMPARE(ui->_collect_profile_from_ui("P").keys, stored.keys);
    }

    void picking_modes_shows_their_fields() {
        // The stored profile has an odd interval mode; the list still offers
        // only its three values.
        Profile p = with_defaults("P");
        p.interval_mode = "weird";
        ui->store->upsert_profile(p);
        ui->load_profile("P");
        QCOMPARE(shown_fields(*ui), (QStringList{"base", "sjit"}));

        ui->mode_combo->setFocus();
        QTest::keyClick(ui->mode_combo, Qt::Key_Down);  // first entry after no current one
        QCOMPARE(ui->mode_var.get(), QString("fixed"));
        QCOMPARE(shown_fields(*ui), QStringList{"fixed"});
        QTest::keyClick(ui->mode_combo, Qt::Key_Down);
        QCOMPARE(ui->mode_var.get(), QString("random"));
        QCOMPARE(shown_fields(*ui), (QStringList{"rmax", "rmin"}));
        QTest::keyClick(ui->mode_combo, Qt::Key_Down);
        QCOMPARE(ui->mode_var.get(), QString("smart"));
        QCOMPARE(shown_fields(*ui), (QStringList{"base", "sjit"}));

        ui->key_mode_combo->setFocus();
        QTest::keyClick(ui->key_mode_combo, Qt::Key_Down);
        QCOMPARE(ui->key_mode_var.get(), QString("hold"));
        QCOMPARE(shown_fields(*ui), (QStringList{"base", "hold_jit", "hold_ms", "sjit"}));
        QTest::keyClick(ui->key_mode_combo, Qt::Key_Up);
        QCOMPARE(ui->key_mode_var.get(), QString("press"));
        QCOMPARE(shown_fields(*ui), (QStringList{"base", "sjit"}));

        // The lists cannot be typed into.
        QTest::keyClicks(ui->key_mode_combo, "xyz");
        QTest::keyClicks(ui->mode_combo, "xyz");
        QCOMPARE(ui->key_mode_var.get(), QString("press"));
        QCOMPARE(ui->mode_var.get(), QString("smart"));
    }

    void typed_text_reaches_the_profile() {
        // Typed into the real entries, the hidden hold duration included.
        QCOMPARE(ui->key_mode_var.get(), QString("press"));
        QVERIFY(ui->hold_ms_entry->isHidden());
        type_into(ui->keys_entry, "Q, w");
        type_into(ui->stop_entry, "F10");
        type_into(ui->hold_ms_entry, "abc");
        type_into(ui->fixed_entry, "2.5");
        const Profile p = ui->_collect_profile_from_ui("T");
        QCOMPARE(p.keys, (std::vector<std::string>{"q", "w"}));
        QCOMPARE(p.stop_key, std::string("f10"));
        QCOMPARE(p.hold_duration_ms, std::int64_t(300));
        QCOMPARE(p.interval_fixed, std::int64_t(2));
    }

    void fields_set_from_code_are_read() {
        // The inputs hold the form: what code puts into them is what the
        // rule set reads, exactly as typed text would be.
        auto keyboard = std::make_shared<FakeKeyboard>();
        ui.reset();
        ui = make_window(keyboard);
        QCOMPARE(ui->keys_entry->text(), QString("e"));  // the Default profile as loaded

        ui->keys_entry->setText("q");
        ui->stop_entry->setText("F9");
        ui->key_mode_combo->setCurrentText("hold");
        ui->hold_ms_entry->setText("5");
        ui->hold_jit_entry->setText("10");
        ui->mode_combo->setCurrentText("random");
        ui->fixed_entry->setText("7");
        ui->rmin_entry->setText("30");
        ui->rmax_entry->setText("40");
        ui->smart_base_entry->setText("21");
        ui->smart_jit_entry->setText("5");
        ui->autostart_chk->setChecked(true);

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
        const Profile got = ui->_collect_profile_from_ui("T");
        QVERIFY2(got == want, ("collected " + describe(got) + "\nwanted    " + describe(want)).c_str());

        ui->on_test();
        QCOMPARE(keyboard->pressed(), std::vector<std::string>{"q"});
        settle();
        QVERIFY(log_texts(*ui).contains("Test held 'q'"));

        // Labels only show their values: text put into them changes no value.
        for (auto [label, var] : {std::pair{ui->status_label, &ui->status_var},
                                  std::pair{ui->presses_label, &ui->presses_var},
                                  std::pair{ui->runtime_label, &ui->runtime_var}}) {
            const QString before = var->get();
            label->setText("set from code");
            QCOMPARE(var->get(), before);
            var->set("from the value");
            QCOMPARE(label->text(), QString("from the value"));
        }
    }

    void unconvertible_stored_profile_still_opens() {
        // A hand-edited file: wrong kinds of value in the active profile.
        ui.reset();
        appdata.reset();
        appdata = std::make_unique<TempAppData>();
        appdata->put_file(R"({"active": "Odd", "profiles": {
            "Default": {"name": "Default", "keys": ["e"]},
            "Odd": {"name": "Odd", "keys": [1, null], "stop_key": null, "key_mode": ["hold"],
                    "hold_duration_ms": "lots", "interval_mode": {"x": 1}, "interval_fixed": 1e300,
                    "interval_min": null, "smart_jitter_pct": true}}})");
        try {
            ui = make_window();
        } catch (const std::exception& e) {
            QFAIL(qPrintable(QString("window did not open: ") + e.what()));
        }
        QCOMPARE(ui->profile_combo->currentText(), QString("Odd"));
        // Whatever the form shows for the odd values, it stays usable: a
        // valid form saves a clean profile over the odd one.
        type_into(ui->keys_entry, "e");
        type_into(ui->stop_entry, "f12");
        ModalRobot robot(*ui);
        click(ui->save_profile_btn);
        QVERIFY(robot.all_answered());
        const auto doc = settings_document(*appdata);
        QVERIFY(doc.is_object());
        const auto& odd = doc["profiles"]["Odd"];
        QCOMPARE(odd["keys"], ordered_json::array({"e"}));
        for (const char* k : {"hold_duration_ms", "interval_fixed", "interval_min", "smart_jitter_pct"})
            QVERIFY2(odd[k].is_number_integer(), k);
    }
};

QTEST_MAIN(SettingsFormTest)
#include "settings_form_test.moc"
