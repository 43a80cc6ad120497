// What the command line prints of text from outside (a profile name in an
// answer, an option, a path): control characters reach the terminal only as
// escapes; all else is kept.

#include "app/launch.hpp"

#include <QApplication>
#include <QtTest>

using namespace morvane;

class TerminalTextTest : public QObject {
    Q_OBJECT

private slots:
    void terminal_text_is_made_safe_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << QStringLiteral("Unknown profile: 'Work 2'") << QStringLiteral("Unknown profile: 'Work 2'");
        QTest::newRow("title escape") << QStringLiteral("x\x1b]0;t\x07") << QStringLiteral("x\\x1b]0;t\\x07");
        QTest::newRow("colour") << QStringLiteral("\x1b[31mred") << QStringLiteral("\\x1b[31mred");
        QTest::newRow("line ends and tab") << QStringLiteral("a\nb\rc\td") << QStringLiteral("a\\nb\\rc\\td");
        QTest::newRow("NUL and DEL") << (QStringLiteral("a") + QChar(0) + QStringLiteral("b\x7f"))
                                     << QStringLiteral("a\\x00b\\x7f");
        QTest::newRow("C1 controls") << QStringLiteral("\u009b2J\u0085") << QStringLiteral("\\u009b2J\\u0085");
        QTest::newRow("non-ASCII kept") << QStringLiteral("Été 🎮 ж \u00a0") << QStringLiteral("Été 🎮 ж \u00a0");
        QTest::newRow("backslash kept") << QStringLiteral("C:\\x\\n") << QStringLiteral("C:\\x\\n");
    }
    void terminal_text_is_made_safe() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(terminal_safe(text), shown);
    }
};

// A GUI application only because the test runners pass -platform.
QTEST_MAIN(TerminalTextTest)

#include "terminal_text_test.moc"
