// Log lines posted from the engine's worker and from the GUI thread, taking
// strict turns: they show in posting order, and nothing is written on the
// worker's thread. Its own program, so that the thread sanitizer build runs
// it without any suppression.

#include "window_support.hpp"

#include "ui/cards/controls_panel.hpp"
#include "ui/cards/log_panel.hpp"
#include "ui/window/theme.hpp"

#include <QApplication>
#include <QLabel>
#include <QLocale>
#include <QTextBlock>
#include <QTimer>
#include <QtTest>

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>
#include <thread>

using namespace morvane;
using namespace morvane::testing;

class LogThreadsTest : public QObject {
    Q_OBJECT

private slots:
    void lines_from_worker_and_gui_keep_posting_order() {
        Fixture fx;
        flush_log();
        fx.window->controller().clear_log();
        flush_log();
        AppUI* w = fx.window.get();
        RunController& c = w->controller();
        // Strict turns: the GUI posts, then the worker, then the GUI... The
        // GUI thread handles no event meanwhile, so every line waits in the queue.
        std::mutex m;
        std::condition_variable cv;
        int turn = 0;  // even: GUI, odd: worker
        constexpr int kRounds = 200;
        std::thread worker([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return turn == 2 * i + 1; });
                c.log(QStringLiteral("worker %1").arg(i), LogLevel::success);
                ++turn;
                cv.notify_all();
            }
        });
        for (int i = 0; i < kRounds; ++i) {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return turn == 2 * i; });
            c.log(QStringLiteral("gui %1").arg(i));
            ++turn;
            cv.notify_all();
        }
        worker.join();
        QCOMPARE(log_lines(w->log_panel().widgets().log_text).size(), size_t(1));  // nothing written on the worker's thread
        flush_log();
        const auto lines = log_lines(w->log_panel().widgets().log_text);
        QCOMPARE(lines.size(), size_t(1 + 2 * kRounds));
        for (int i = 0; i < kRounds; ++i) {
            QCOMPARE(lines[1 + 2 * i].text, QStringLiteral("gui %1").arg(i));
            QCOMPARE(lines[2 + 2 * i].text, QStringLiteral("worker %1").arg(i));
            QCOMPARE(lines[2 + 2 * i].colour(), QColor("#1f8b4c"));
        }
    }


    // A flood of waiting lines is written a slice at a time: a timer due
    // meanwhile runs before the last line is in, while lines, steps and the
    // lines those steps write keep their posting order exactly.
    void a_flood_yields_to_the_event_loop_and_keeps_order() {
        Fixture fx;
        flush_log();
        fx.window->controller().clear_log();
        flush_log();
        AppUI* w = fx.window.get();
        RunController& c = w->controller();
        constexpr int kHalf = 4000;  // within what the log keeps
        int written_when_timer_ran = -1;
        int written_when_step_ran = -1;
        // The statistics report is a step of the queue: what the log holds
        // when the window hears of it.
        connect(&c, &RunController::stats_changed, w,
                [&] { written_when_step_ran = w->log_panel().widgets().log_text->document()->blockCount(); });
        std::thread worker([&] {
            for (int i = 0; i < kHalf; ++i) c.log(QStringLiteral("line %1").arg(i));
            c.update_stats(1, 1);
            c.set_status(RunStatus::running);
            for (int i = kHalf; i < 2 * kHalf; ++i) c.log(QStringLiteral("line %1").arg(i));
        });
        worker.join();
        QTimer::singleShot(0, w, [&] { written_when_timer_ran = w->log_panel().widgets().log_text->document()->blockCount(); });
        QTRY_VERIFY_WITH_TIMEOUT(!GuiSteps::any_waiting() && written_when_timer_ran >= 0, 60000);
        flush_log();

        QVERIFY2(written_when_timer_ran < 2 * kHalf, "the timer had to wait for the whole flood");
        // "Log cleared", then the first half, when the step ran.
        QCOMPARE(written_when_step_ran, 1 + kHalf + 1);
        const auto lines = log_lines(w->log_panel().widgets().log_text);
        QCOMPARE(lines.size(), size_t(1 + 2 * kHalf + 1));
        for (int i = 0; i < 2 * kHalf; ++i) QCOMPARE(lines[1 + i].text, QStringLiteral("line %1").arg(i));
        // The status step's own line was posted when the step ran, after
        // every line already waiting.
        QCOMPARE(lines.back().text, QStringLiteral("=== Automation Started ==="));
        QCOMPARE(lines.back().colour(), QColor("#1f8b4c"));
    }

    // A burst from the worker, each line followed by its statistics report
    // as the engine sends them, while the GUI thread handles nothing: every
    // line arrives in order in its level's colour, the window hears of the
    // statistics once, with the last report, and its labels show all of it.
    // A burst beyond what the log keeps loses its oldest lines on the way,
    // and the notice counts them.
    void a_burst_from_the_worker_arrives_whole_with_the_last_statistics() {
        Fixture fx;
        flush_log();
        AppUI* w = fx.window.get();
        RunController& c = w->controller();
        const LogLevel levels[] = {LogLevel::info, LogLevel::success, LogLevel::warning, LogLevel::error,
                                   LogLevel::highlight};
        std::vector<std::pair<std::int64_t, std::int64_t>> shown;
        connect(&c, &RunController::stats_changed, w,
                [&](std::int64_t presses, std::int64_t runtime) { shown.emplace_back(presses, runtime); });
        const QLocale digits(QLocale::English, QLocale::UnitedStates);
        const QString notice = QStringLiteral("… %1 older lines dropped: the log keeps the newest %2");
        for (const int burst : {kLogKeptLines / 2, 3 * kLogKeptLines + 7}) {
            c.clear_log();
            flush_log();
            shown.clear();
            std::thread worker([&] {
                for (int i = 0; i < burst; ++i) {
                    c.log(QStringLiteral("key %1").arg(i), levels[i % 5]);
                    c.update_stats(i + 1, 86400 + i);
                }
            });
            worker.join();
            flush_log();

            const auto lines = log_lines(w->log_panel().widgets().log_text);
            const bool whole = burst <= kLogKeptLines;
            // "Log cleared" first, or the notice in its place.
            const int kept = int(lines.size()) - 1;
            if (whole) {
                QCOMPARE(kept, burst);
                QCOMPARE(lines[0].text, QStringLiteral("Log cleared"));
            } else {
                QVERIFY2(kept >= kLogKeptLines && kept <= kLogKeptLines + kLogDropBlock, qPrintable(QString::number(kept)));
                QCOMPARE(lines[0].text, notice.arg(digits.toString(burst + 1 - kept), digits.toString(kLogKeptLines)));
            }
            for (int k = 0; k < kept; ++k) {
                const int i = burst - kept + k;
                const LogLine& line = lines[size_t(1 + k)];
                QCOMPARE(line.text, QStringLiteral("key %1").arg(i));
                QCOMPARE(line.colour(), w->log_panel().level_format(levels[i % 5]).foreground().color());
            }
            QCOMPARE(shown.size(), size_t(1));
            QCOMPARE(shown[0], std::make_pair(std::int64_t(burst), std::int64_t(86400 + burst - 1)));
            const ControlsPanel::Widgets& stats = w->controls().widgets();
            QCOMPARE(stats.presses_label->text(), presses_text(burst, c.presses_limit()));
            QCOMPARE(stats.runtime_label->text(), runtime_text(86400 + burst - 1));
            for (QLabel* label : {stats.presses_label, stats.runtime_label})
                QVERIFY2(label->width() >= label->sizeHint().width(), qPrintable(label->text()));
        }
    }

    // A log of any length keeps what construction wrote at the top, one
    // line saying how many went, and the newest lines in their colours;
    // after CLEAR LOG nothing is kept at the top any more.
    void a_long_log_keeps_the_notices_and_the_newest_lines() {
        Fixture fx;
        flush_log();
        AppUI* w = fx.window.get();
        RunController& c = w->controller();
        const auto notices = log_lines(w->log_panel().widgets().log_text);
        QVERIFY(notices.size() >= 2);
        QVERIFY(notices[0].text.startsWith(QStringLiteral("Morvane — ")));
        constexpr int kFlood = 2 * (kLogKeptLines + kLogDropBlock) + 123;
        for (int i = 0; i < kFlood; ++i) c.log(QStringLiteral("line %1").arg(i), i % 2 ? LogLevel::success : LogLevel::info);
        flush_log();

        auto lines = log_lines(w->log_panel().widgets().log_text);
        QVERIFY(lines.size() > notices.size() + 1);
        for (size_t i = 0; i < notices.size(); ++i) QCOMPARE(lines[i].text, notices[i].text);
        const int kept = int(lines.size() - notices.size() - 1);
        QVERIFY2(kept >= kLogKeptLines && kept <= kLogKeptLines + kLogDropBlock, qPrintable(QString::number(kept)));
        const QLocale digits(QLocale::English, QLocale::UnitedStates);
        QCOMPARE(lines[notices.size()].text, QStringLiteral("… %1 older lines dropped: the log keeps the newest %2")
                                                 .arg(digits.toString(kFlood - kept), digits.toString(kLogKeptLines)));
        QCOMPARE(lines[notices.size()].colour(), w->log_panel().level_format(LogLevel::info).foreground().color());
        for (int k = 0; k < kept; ++k) {
            const int i = kFlood - kept + k;
            const LogLine& line = lines[notices.size() + 1 + size_t(k)];
            QCOMPARE(line.text, QStringLiteral("line %1").arg(i));
            QCOMPARE(line.colour(), w->log_panel().level_format(i % 2 ? LogLevel::success : LogLevel::info).foreground().color());
        }

        c.clear_log();
        constexpr int kMore = kLogKeptLines + kLogDropBlock + 1;
        for (int i = 0; i < kMore; ++i) c.log(QStringLiteral("more %1").arg(i));
        flush_log();
        lines = log_lines(w->log_panel().widgets().log_text);
        // "Log cleared" went with the oldest of them: only the notice is first.
        QCOMPARE(lines[0].text, QStringLiteral("… %1 older lines dropped: the log keeps the newest %2")
                                    .arg(digits.toString(kMore + 1 - kLogKeptLines), digits.toString(kLogKeptLines)));
        QCOMPARE(lines.size(), size_t(1 + kLogKeptLines));
        QCOMPARE(lines.back().text, QStringLiteral("more %1").arg(kMore - 1));
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    setup_application(app);
    LogThreadsTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "log_threads_test.moc"
