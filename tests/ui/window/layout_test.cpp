// The window at the sizes and scale factors users have. For each row: every
// visible widget of the cards gets at least its natural (minimum size hint)
// size, siblings do not overlap, nothing sticks out of its parent except a
// card's scrolled content, START, STOP and the stop key are in view (and,
// where the screen has the room, the statistics without scrolling), and the
// window fits its screen. Beside the table: the interval labels' gap, the
// status pill's height and a long profile name.
//
// QT_SCALE_FACTOR is read once, when the application starts, so CTest runs
// this program once per scale factor and each run checks the rows of its own
// scale. The offscreen platform is given the screens of tests/ui/screens.json:
// a 1920x1080 monitor and a 1366x728 laptop work area, in physical pixels.

#include "support/modal.hpp"
#include "window_support.hpp"

#include "ui/fit_widgets.hpp"
#include "ui/theme.hpp"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QHelpEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>
#include <QToolTip>
#include <QtTest>

#include <cmath>

using namespace morvane;
using namespace morvane::testing;

namespace {

// Where a widget lies in window coordinates.
QRect in_window(const QWidget* w) { return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size()); }

QString describe(const QWidget* w) {
    QString what = QString::fromLatin1(w->metaObject()->className());
    if (!w->objectName().isEmpty()) what += QLatin1Char('#') + w->objectName();
    if (auto* b = qobject_cast<const QPushButton*>(w)) what += QStringLiteral(" \"%1\"").arg(b->text());
    if (auto* l = qobject_cast<const QLabel*>(w)) what += QStringLiteral(" \"%1\"").arg(l->text().left(40));
    if (auto* e = qobject_cast<const QLineEdit*>(w)) what += QStringLiteral(" [%1]").arg(e->text().left(20));
    const QRect r = in_window(w);
    return what + QStringLiteral(" at %1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// A card's scroll area lets its content be taller than the card: that one
// child may leave its parent (the viewport) and is seen by scrolling.
bool scrolled_content(const QWidget* child) {
    const QWidget* parent = child->parentWidget();
    if (!parent) return false;
    auto* area = qobject_cast<const QAbstractScrollArea*>(parent->parentWidget());
    return area && area->viewport() == parent;
}

// Every fault of the layout under `root`: a widget smaller than its minimum
// size hint, two visible siblings that overlap, a child outside its parent.
void collect_faults(const QWidget* root, QStringList& faults) {
    QList<const QWidget*> kids;
    for (QObject* o : root->children()) {
        auto* w = qobject_cast<const QWidget*>(o);
        if (w && !w->isWindow() && w->isVisible()) kids.append(w);
    }
    for (const QWidget* w : kids) {
        QSize hint = w->minimumSizeHint();
        // A view that scrolls its own content (the log) may be shorter than
        // the toolkit's default hint, down to the minimum it sets itself.
        if (auto* view = qobject_cast<const QAbstractScrollArea*>(w); view && view->minimumHeight() > 0)
            hint.setHeight(view->minimumHeight());
        if (hint.isValid() && (w->height() < hint.height() || w->width() < hint.width()))
            faults << QStringLiteral("%1 is below its natural %2x%3")
                          .arg(describe(w))
                          .arg(hint.width())
                          .arg(hint.height());
        if (!scrolled_content(w) && !root->rect().contains(w->geometry()))
            faults << QStringLiteral("%1 sticks out of %2").arg(describe(w), describe(root));
        collect_faults(w, faults);
    }
    for (int i = 0; i < kids.size(); ++i)
        for (int j = i + 1; j < kids.size(); ++j)
            if (kids[i]->geometry().intersects(kids[j]->geometry()))
                faults << QStringLiteral("%1 overlaps %2").arg(describe(kids[i]), describe(kids[j]));
}

// A widget wholly in view: not clipped by any parent and inside the window.
bool fully_in_view(const QWidget* w) {
    return w->isVisible() && w->visibleRegion().boundingRect() == w->rect() &&
           w->window()->rect().contains(in_window(w));
}

// The run's scale factor, as the platform applied it.
double scale() { return qApp->devicePixelRatio(); }

bool same_scale(double a, double b) { return std::abs(a - b) < 0.01; }

// The screen of screens.json whose physical size is `physical`.
QScreen* screen_of_size(QSize physical) {
    for (QScreen* s : QGuiApplication::screens())
        if (s->name() == QStringLiteral("%1x%2").arg(physical.width()).arg(physical.height())) return s;
    return nullptr;
}

// Puts the form in the given key and interval modes, as picking them does.
void show_modes(AppUI& w, const QString& key_mode, const QString& interval_mode) {
    w.key_mode_var.set(key_mode);
    w.mode_var.set(interval_mode);
    w._refresh_keymode_fields();
    w._refresh_mode_fields();
}

}  // namespace

class LayoutTest : public QObject {
    Q_OBJECT

private slots:
    void init() { QDir::setCurrent(QStringLiteral(MORVANE_SOURCE_DIR)); }

    // -- the table -------------------------------------------------------------

    void whole_at_every_size_and_scale_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("maximized");  // size is a screen's, in physical pixels
        QTest::addColumn<QString>("key_mode");
        QTest::addColumn<QString>("interval_mode");
        QTest::addColumn<bool>("stats_in_view");
        struct Row {
            const char* name;
            QSize size;
            bool maximized;
            double scales[4];
            double stats_scales[4];  // where presses and runtime are in view unscrolled
        };
        // The window's own minimum and normal sizes (logical pixels, as the
        // window sets them), and maximized on a laptop's work area and on a
        // full HD monitor.
        const Row rows[] = {
            {"minimum 1040x680", {1040, 680}, false, {1, 1.5}, {}},
            {"normal 1200x780", {1200, 780}, false, {1, 1.5}, {}},
            {"maximized on 1366x728", {1366, 728}, true, {1, 1.25, 1.5}, {1}},
            {"maximized on 1920x1080", {1920, 1080}, true, {1, 1.25, 1.5, 2}, {1, 1.25, 1.5}},
        };
        // The shortest form and the tallest one (hold fields, two columns).
        const std::pair<const char*, const char*> forms[] = {{"press", "fixed"}, {"hold", "random"}};
        for (const Row& r : rows) {
            bool ours = false, stats = false;
            for (double s : r.scales) ours = ours || (s > 0 && same_scale(s, scale()));
            for (double s : r.stats_scales) stats = stats || (s > 0 && same_scale(s, scale()));
            if (!ours) continue;
            for (const auto& [key_mode, interval_mode] : forms)
                QTest::addRow("%s at %g, %s/%s", r.name, scale(), key_mode, interval_mode)
                    << r.size << r.maximized << QString::fromLatin1(key_mode) << QString::fromLatin1(interval_mode)
                    << stats;
        }
    }

    void whole_at_every_size_and_scale() {
        QFETCH(QSize, size);
        QFETCH(bool, maximized);
        QFETCH(QString, key_mode);
        QFETCH(QString, interval_mode);
        QFETCH(bool, stats_in_view);

        Fixture fx;
        AppUI& w = *fx.window;
        show_modes(w, key_mode, interval_mode);
        QScreen* screen = nullptr;
        if (maximized) {
            screen = screen_of_size(size);
            QVERIFY2(screen, "the offscreen platform lacks the screen (tests/ui/screens.json)");
            w.setScreen(screen);
            w.move(screen->geometry().topLeft());
        }
        w.show();
        fx.settle();  // maximizing and the default split run as they do for a user
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        if (!maximized) {
            // The user un-maximizes (the normal size) or shrinks the window.
            w.showNormal();
            w.resize(size);
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);

        if (maximized) {
            const QRect avail = screen->availableGeometry();
            // 1 px of rounding at fractional scale factors.
            QVERIFY2(avail.adjusted(-1, -1, 1, 1).contains(w.frameGeometry()),
                     qPrintable(QStringLiteral("window %1,%2 %3x%4 on a screen of %5x%6")
                                    .arg(w.x()).arg(w.y()).arg(w.width()).arg(w.height())
                                    .arg(avail.width()).arg(avail.height())));
            QVERIFY(w.width() >= avail.width() - 16 && w.height() >= avail.height() - 16);
        } else {
            QCOMPARE(w.size(), size);
        }

        QStringList faults;
        collect_faults(&w, faults);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));

        for (const QWidget* needed : {static_cast<QWidget*>(w.start_btn), static_cast<QWidget*>(w.stop_btn),
                                      static_cast<QWidget*>(w.stop_entry), static_cast<QWidget*>(w.keys_entry)})
            QVERIFY2(fully_in_view(needed), qPrintable(describe(needed) + QStringLiteral(" is not wholly in view")));
        // The press count and the runtime in the controls card's view, not
        // scrolled away: with the card scrolled to its top, as it opens.
        // As they open, and grown as far as in a day's run.
        if (stats_in_view) {
            QVERIFY(w.controls_card->findChild<QScrollArea*>()->verticalScrollBar()->value() == 0);
            for (const auto& [presses, runtime] : {std::pair{"0", "0:00:00"}, std::pair{"123456", "23:59:59"}}) {
                w.presses_var.set(QString::fromLatin1(presses));
                w.runtime_var.set(QString::fromLatin1(runtime));
                // Each layout's request reaches the one around it in turn.
                for (int level = 0; level < 8; ++level)
                    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                for (const QWidget* stat : {static_cast<QWidget*>(w.presses_label), static_cast<QWidget*>(w.runtime_label)})
                    QVERIFY2(fully_in_view(stat), qPrintable(describe(stat) + QStringLiteral(" is scrolled out of view")));
                faults.clear();
                collect_faults(&w, faults);
                QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
            }
        }
        // The log keeps some lines in view.
        QVERIFY2(w.log_text->viewport()->height() >= 2 * w.log_text->fontMetrics().lineSpacing(),
                 qPrintable(describe(w.log_text)));
    }

    // The right-hand column's rule on its own: 3 : 2 where both cards fit it,
    // otherwise whole cards first, the profiles card before the controls.
    void card_column_shares_data() {
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("upper_natural");
        QTest::addColumn<int>("upper_minimum");
        QTest::addColumn<int>("lower_natural");
        QTest::addColumn<int>("lower_minimum");
        QTest::addColumn<int>("lower");
        QTest::newRow("both fit 3:2") << 757 << 377 << 125 << 179 << 54 << 303;
        QTest::newRow("both fit 3:2, rounded as a grid") << 655 << 377 << 125 << 179 << 54 << 262;
        QTest::newRow("upper short, lower has room") << 505 << 377 << 125 << 179 << 54 << 179;
        QTest::newRow("lower short, upper has room") << 600 << 200 << 100 << 300 << 54 << 300;
        QTest::newRow("both short: lower whole, upper scrolls") << 422 << 377 << 125 << 179 << 54 << 179;
        QTest::newRow("upper kept at its minimum") << 208 << 377 << 125 << 179 << 54 << 83;
        QTest::newRow("neither minimum fits") << 150 << 377 << 125 << 179 << 54 << 54;
        QTest::newRow("no height") << 0 << 377 << 125 << 179 << 54 << 0;
    }

    void card_column_shares() {
        QFETCH(int, height);
        QFETCH(int, upper_natural);
        QFETCH(int, upper_minimum);
        QFETCH(int, lower_natural);
        QFETCH(int, lower_minimum);
        QFETCH(int, lower);
        QCOMPARE(CardColumnLayout::lower_height(height, {upper_natural, upper_minimum}, {lower_natural, lower_minimum}, 3, 2),
                 lower);
    }

    // -- the form's mode fields and the status pill -----------------------------

    void mode_field_labels_sit_6px_above_their_entries_data() {
        QTest::addColumn<QString>("key_mode");
        QTest::addColumn<QString>("interval_mode");
        QTest::newRow("fixed") << "hold" << "fixed";
        QTest::newRow("random") << "hold" << "random";
        QTest::newRow("smart") << "hold" << "smart";
    }

    void mode_field_labels_sit_6px_above_their_entries() {
        QFETCH(QString, key_mode);
        QFETCH(QString, interval_mode);
        Fixture fx;
        AppUI& w = *fx.window;
        show_modes(w, key_mode, interval_mode);
        w.show();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const std::pair<QLabel*, QLineEdit*> fields[] = {
            {w.hold_ms_label, w.hold_ms_entry},       {w.hold_jit_label, w.hold_jit_entry},
            {w.fixed_label, w.fixed_entry},           {w.rmin_label, w.rmin_entry},
            {w.rmax_label, w.rmax_entry},             {w.smart_base_label, w.smart_base_entry},
            {w.smart_jit_label, w.smart_jit_entry},
        };
        int shown = 0;
        for (const auto& [label, entry] : fields) {
            if (!entry->isVisible()) continue;
            ++shown;
            const QRect l = in_window(label), e = in_window(entry);
            QVERIFY2(e.top() - (l.bottom() + 1) == 6,
                     qPrintable(QStringLiteral("%1: %2 px").arg(label->text()).arg(e.top() - l.bottom() - 1)));
            QCOMPARE(l.left(), e.left());
        }
        QCOMPARE(shown, interval_mode == QLatin1String("fixed") ? 3 : 4);
    }

    void status_pill_is_as_tall_as_its_label() {
        Fixture fx;
        AppUI& w = *fx.window;
        w.show();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QRect pill = in_window(w.status_pill), label = in_window(w.status_label), dot = in_window(w.status_dot);
        // The label with its 8 px above and below, inside the 1 px outline;
        // the dot's 10 px margins fit beside it and do not pad the label.
        QCOMPARE(label.height(), w.status_label->sizeHint().height());
        QCOMPARE(pill.height(), label.height() + 2);
        QVERIFY2(pill.height() <= 36, qPrintable(QString::number(pill.height())));
        QCOMPARE(dot.size(), QSize(12, 12));
        QVERIFY(dot.top() - pill.top() - 1 >= 10 && pill.bottom() - dot.bottom() - 1 >= 10);
        QVERIFY(std::abs(dot.center().y() - label.center().y()) <= 1);
        QCOMPARE(dot.left() - pill.left() - 1, 12);
        QCOMPARE(label.left() - dot.right() - 1, 8);
        QCOMPARE(pill.right() - label.right() - 1, 12);
    }

    // -- a long profile name ----------------------------------------------------

    void long_profile_name_leaves_the_cards_as_they_were_data() {
        QTest::addColumn<int>("length");
        QTest::newRow("120 characters") << 120;
        QTest::newRow("100 KB pasted") << 100 * 1024;
    }

    void long_profile_name_leaves_the_cards_as_they_were() {
        QFETCH(int, length);
        QString name;
        for (int i = 0; name.size() < length; ++i) name += QStringLiteral("Profile%1 ").arg(i % 10);
        name = name.left(length - 1) + QLatin1Char('Z');  // nothing for the trim to take

        Fixture fx;
        AppUI& w = *fx.window;
        w.show();
        fx.settle();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QList<QWidget*> cards = {w.left_card, w.right_stack, w.controls_card, w.profiles_card,
                                       w.profile_combo};
        QList<QRect> before;
        for (QWidget* c : cards) before << in_window(c);

        // SAVE AS…, the name pasted into the prompt.
        ModalRobot robot(w);
        robot.then(ModalRobot::prompt(name, ModalRobot::How::OkButton, ModalRobot::Entry::Pasted));
        w.on_save_as();
        QVERIFY(robot.all_answered());
        QCOMPARE(robot.seen.size(), size_t(1));
        QCOMPARE(robot.seen[0].kind, QStringLiteral("prompt"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);

        for (int i = 0; i < cards.size(); ++i)
            QVERIFY2(in_window(cards[i]) == before[i], qPrintable(describe(cards[i])));
        QFile f(qpath(fx.appdata.file()));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonObject doc = QJsonDocument::fromJson(f.readAll()).object();
        QCOMPARE(doc.value(QStringLiteral("active")).toString(), name);
        QVERIFY(doc.value(QStringLiteral("profiles")).toObject().contains(name));

        // The next start shows the long name from the first moment.
        fx.window.reset();
        fx.window = std::make_unique<AppUI>(KeyboardFacility{fx.keyboard, {}});
        AppUI& again = *fx.window;
        again.show();
        fx.settle();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QList<QWidget*> cards_again = {again.left_card, again.right_stack, again.controls_card,
                                             again.profiles_card, again.profile_combo};
        for (int i = 0; i < cards.size(); ++i)
            QVERIFY2(in_window(cards_again[i]) == before[i], qPrintable(describe(cards_again[i])));

        auto* combo = qobject_cast<ElidingCombo*>(again.profile_combo);
        QVERIFY(combo);
        QCOMPARE(combo->currentText(), name);
        const QString shown = combo->shown_text();
        QVERIFY(shown.endsWith(QChar(0x2026)));
        QVERIFY(combo->fontMetrics().horizontalAdvance(shown) < combo->width());
        QHelpEvent tip(QEvent::ToolTip, QPoint(5, 5), combo->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(combo, &tip);
        QCOMPARE(combo->toolTip(), name);
        QToolTip::hideText();
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    setup_application(app);
    LayoutTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "layout_test.moc"
