// Closing the window while the engine's worker is inside a 10 s hold: the
// window goes at once, the held key is released, and the process ends with
// the worker still asleep (no crash, no sanitizer report on the way out).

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
    void closing_during_a_long_hold() {
        morvane::testing::TempAppData appdata;
        auto keyboard = std::make_shared<morvane::testing::FakeKeyboard>();
        // As the program does it: the window deletes itself on close.
        QPointer<AppUI> w = new AppUI(KeyboardFacility{keyboard, {}});
        w->setAttribute(Qt::WA_DeleteOnClose);
        w->show();
        w->engine->keys = std::vector<std::string>{"e"};
        w->engine->key_mode = std::string("hold");
        w->engine->hold_duration_ms = 10000;
        w->engine->hold_jitter_pct = 0;
        w->engine->interval_mode = std::string("fixed");
        w->engine->interval_fixed = 1;
        w->engine->start();
        QTRY_VERIFY_WITH_TIMEOUT(keyboard->held().count("e") == 1, 5000);
        QVERIFY(w->engine->is_running());

        QElapsedTimer clock;
        clock.start();
        QVERIFY(w->close());
        const qint64 close_ms = clock.elapsed();
        QTRY_VERIFY_WITH_TIMEOUT(w.isNull(), 5000);

        // Generous bounds: the pause is 0.2 s, the hold has 9 s to go.
        QVERIFY2(close_ms >= 150, qPrintable(QString::number(close_ms)));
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
