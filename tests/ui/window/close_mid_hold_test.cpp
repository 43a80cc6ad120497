// Closing the window while a key is held for 10 s, by a run's worker or by
// TEST's: the window goes at once, the held key is released, and the process
// ends with the worker still asleep (no crash, no sanitizer report on the way
// out).

#include "window_support.hpp"

#include "ui/window/theme.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QtTest>

using namespace morvane;
using namespace morvane::testing;

class CloseMidHoldTest : public QObject {
    Q_OBJECT

private slots:
    void closing_during_a_long_hold_data() {
        QTest::addColumn<bool>("by_test");
        // The run's close waits its 0.2 s for the worker; TEST has none to wait for.
        QTest::newRow("the run's hold") << false;
        QTest::newRow("TEST's hold") << true;
    }

    void closing_during_a_long_hold() {
        QFETCH(bool, by_test);
        morvane::testing::TempAppData appdata;
        auto keyboard = std::make_shared<morvane::testing::FakeKeyboard>();
        // As the program does it: the window deletes itself on close.
        QPointer<AppUI> w = new AppUI(KeyboardFacility{keyboard, {}});
        w->setAttribute(Qt::WA_DeleteOnClose);
        w->show();
        FormVars& form = w->controller().form();
        form.keys.set("e");
        form.key_mode.set("hold");
        form.hold_duration_ms.set("10000");
        form.hold_jitter_pct.set("0");
        form.interval_mode.set("fixed");
        form.interval_fixed.set("1");
        if (by_test) {
            QCOMPARE(int(w->controller().test().kind), int(TestOutcome::Kind::started));
        } else {
            QVERIFY(w->controller().start().started());
        }
        QTRY_VERIFY_WITH_TIMEOUT(keyboard->held().count("e") == 1, 5000);
        QCOMPARE(w->controller().running(), !by_test);

        QElapsedTimer clock;
        clock.start();
        QVERIFY(w->close());
        const qint64 close_ms = clock.elapsed();
        QTRY_VERIFY_WITH_TIMEOUT(w.isNull(), 5000);

        // Generous bounds: the pause is 0.2 s, the hold has 9 s to go.
        if (!by_test) QVERIFY2(close_ms >= 150, qPrintable(QString::number(close_ms)));
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(keyboard->held().empty());
        const auto events = keyboard->events();
        QVERIFY(!events.empty());
        QCOMPARE(events.back().key, std::string("e"));
        QVERIFY(!events.back().down);
        // Let the posted steps of the gone window run: they must find nothing.
        QTest::qWait(300);
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    setup_application(app);
    CloseMidHoldTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "close_mid_hold_test.moc"
