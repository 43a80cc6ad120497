// The window at the sizes and scale factors users have. For each row: every
// visible widget of the cards gets at least its natural (minimum size hint)
// size, siblings do not overlap, nothing sticks out of its parent except a
// card's scrolled content, START, STOP, the stop key and the statistics are
// in view (also during a run, and with a day's counts), a card shows whole
// rows only with its bottom padding under the last, the settings card's tip
// has that padding under it (in view unscrolled where the screen has the
// room) and the window fits its screen. Beside the table: the interval
// labels' gap, the status pill's height, message boxes as wide as their
// titles and a long profile name.
//
// QT_SCALE_FACTOR is read once, when the application starts, so CTest runs
// this program once per scale factor and each run checks the rows of its own
// scale. The offscreen platform is given the screens of tests/ui/screens.json:
// a 1920x1080 monitor, a 1366x728 laptop work area and a 1366x768 laptop
// screen, in physical pixels.

#include "support/modal.hpp"
#include "window_support.hpp"

#include "ui/window/card_kit.hpp"
#include "ui/window/fit_widgets.hpp"
#include "ui/window/message_box.hpp"
#include "ui/window/theme.hpp"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFile>
#include <QHelpEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>
#include <QToolTip>
#include <QtTest>

#include <cmath>
#include <string_view>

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
    // A card's scrolled content lies under what covers the rows the card
    // cannot show whole.
    for (int i = 0; i < kids.size(); ++i)
        for (int j = i + 1; j < kids.size(); ++j)
            if (!scrolled_content(kids[i]) && !scrolled_content(kids[j]) &&
                kids[i]->geometry().intersects(kids[j]->geometry()))
                faults << QStringLiteral("%1 overlaps %2").arg(describe(kids[i]), describe(kids[j]));
}

// A widget wholly in view: not clipped by any parent and inside the window.
bool fully_in_view(const QWidget* w) {
    return w->isVisible() && w->visibleRegion().boundingRect() == w->rect() &&
           w->window()->rect().contains(in_window(w));
}

// Lets each layout's request reach the one around it in turn.
void settle_layouts() {
    for (int level = 0; level < 8; ++level) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

CardScroll* scroll_of(const QFrame* card) {
    return card->findChild<CardScroll*>(QString(), Qt::FindDirectChildrenOnly);
}

// What a card shows of its content: each label, entry or button whole or
// not at all (scrolled past at the top is scrolling), a field's label only
// with its field, and under the lowest one shown the card's bottom padding,
// which may give way only under a widget that must stay in view.
void collect_row_faults(const QFrame* card, const QList<const QWidget*>& kept, QStringList& faults) {
    const CardScroll* scroll = scroll_of(card);
    const QWidget* content = scroll->widget();
    const QWidget* viewport = scroll->viewport();
    const QWidget* lowest = nullptr;
    int lowest_bottom = 0;
    for (const QWidget* w : content->findChildren<QWidget*>()) {
        if (!w->isVisible() || w->height() <= 0) continue;
        bool leaf = true;
        for (const QObject* o : w->children())
            if (auto* c = qobject_cast<const QWidget*>(o); c && c->isVisible() && !c->isWindow()) leaf = false;
        if (!leaf) continue;
        const QRect shown = w->visibleRegion().boundingRect();
        if (shown.isEmpty()) continue;
        if (shown.bottom() != w->rect().bottom() || shown.width() != w->width()) {
            faults << QStringLiteral("%1 is cut through at the card's edge (%2 px of %3 shown)")
                          .arg(describe(w))
                          .arg(shown.height())
                          .arg(w->height());
            continue;
        }
        if (auto* label = qobject_cast<const QLabel*>(w); label && label->buddy()) {
            const QRect field = label->buddy()->visibleRegion().boundingRect();
            if (field.isEmpty() || field.bottom() != label->buddy()->rect().bottom())
                faults << QStringLiteral("%1 is shown without its field").arg(describe(w));
        }
        const int bottom = w->mapTo(viewport, QPoint(0, w->height())).y();
        if (bottom > lowest_bottom) {
            lowest_bottom = bottom;
            lowest = w;
        }
    }
    if (!lowest) return;
    bool kept_row = false;
    for (const QWidget* k : kept)
        kept_row = kept_row ||
                   (card->isAncestorOf(k) && k->mapTo(viewport, QPoint(0, k->height())).y() == lowest_bottom);
    const int under = viewport->height() - lowest_bottom;
    if (under < kCardPadding && !kept_row)
        faults << QStringLiteral("%1 has %2 px under it to the card's edge").arg(describe(lowest)).arg(under);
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

// Picks `text` in the list as a user does, with the arrow keys.
void pick_in(QComboBox* combo, const QString& text) {
    const int target = combo->findText(text);
    QVERIFY2(target >= 0, qPrintable(text));
    while (combo->currentIndex() < target) QTest::keyClick(combo, Qt::Key_Down);
    while (combo->currentIndex() > target) QTest::keyClick(combo, Qt::Key_Up);
    QCOMPARE(combo->currentText(), text);
}

// Puts the form in the given key and interval modes, as picking them does.
void show_modes(AppUI& w, const QString& key_mode, const QString& interval_mode) {
    pick_in(w.form().widgets().key_mode_combo, key_mode);
    pick_in(w.form().widgets().mode_combo, interval_mode);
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
        QTest::addColumn<bool>("tip_in_view");
        struct Row {
            const char* name;
            QSize size;
            bool maximized;
            double scales[4];
            double tip_scales[4];  // where the shortest form's tip is in view unscrolled
        };
        // The window's own minimum and normal sizes (logical pixels, as the
        // window sets them), and maximized on a laptop's work area, on a
        // laptop's whole screen and on a full HD monitor.
        const Row rows[] = {
            {"minimum 1040x680", {1040, 680}, false, {1, 1.5}, {}},
            {"normal 1200x780", {1200, 780}, false, {1, 1.5}, {1, 1.5}},
            {"maximized on 1366x728", {1366, 728}, true, {1, 1.25, 1.5}, {1}},
            {"maximized on 1366x768", {1366, 768}, true, {1, 1.25}, {1}},
            {"maximized on 1920x1080", {1920, 1080}, true, {1, 1.25, 1.5, 2}, {1, 1.25, 1.5}},
        };
        // The shortest form and the tallest one (hold fields, two columns).
        const std::pair<const char*, const char*> forms[] = {{"press", "fixed"}, {"hold", "random"}};
        for (const Row& r : rows) {
            bool ours = false, tip = false;
            for (double s : r.scales) ours = ours || (s > 0 && same_scale(s, scale()));
            for (double s : r.tip_scales) tip = tip || (s > 0 && same_scale(s, scale()));
            if (!ours) continue;
            for (const auto& [key_mode, interval_mode] : forms)
                QTest::addRow("%s at %g, %s/%s", r.name, scale(), key_mode, interval_mode)
                    << r.size << r.maximized << QString::fromLatin1(key_mode) << QString::fromLatin1(interval_mode)
                    << (tip && key_mode == std::string_view("press"));
        }
    }

    void whole_at_every_size_and_scale() {
        QFETCH(QSize, size);
        QFETCH(bool, maximized);
        QFETCH(QString, key_mode);
        QFETCH(QString, interval_mode);
        QFETCH(bool, tip_in_view);

        Fixture fx;
        AppUI& w = *fx.window;
        show_modes(w, key_mode, interval_mode);
        // A run's first key one second after START.
        for (TextVar* seconds : {&w.controller().form().interval_fixed, &w.controller().form().interval_min, &w.controller().form().interval_max}) seconds->set(QStringLiteral("1"));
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
        settle_layouts();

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

        const QList<QFrame*> cards = {&w.form(), &w.controls(), &w.profiles()};
        const QList<const QWidget*> kept = {w.controls().widgets().start_btn, w.controls().widgets().stop_btn, w.form().widgets().stop_entry};
        // Everything whole and in view, the cards scrolled to their tops as
        // they open.
        const auto whole_faults = [&] {
            QStringList faults;
            collect_faults(&w, faults);
            for (QFrame* card : cards) collect_row_faults(card, kept, faults);
            for (const QWidget* needed : {static_cast<QWidget*>(w.controls().widgets().start_btn), static_cast<QWidget*>(w.controls().widgets().stop_btn),
                                          static_cast<QWidget*>(w.form().widgets().stop_entry), static_cast<QWidget*>(w.form().widgets().keys_entry),
                                          static_cast<QWidget*>(w.controls().widgets().presses_label),
                                          static_cast<QWidget*>(w.controls().widgets().runtime_label)})
                if (!fully_in_view(needed)) faults << describe(needed) + QStringLiteral(" is not wholly in view");
            return faults.join(QLatin1Char('\n'));
        };
        for (QFrame* card : cards) QCOMPARE(scroll_of(card)->verticalScrollBar()->value(), 0);
        {
            const QString faults = whole_faults();
            QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("as the window opens:\n") + faults));
        }
        if (tip_in_view)
            QVERIFY2(fully_in_view(w.form().widgets().tip_label),
                     qPrintable(describe(w.form().widgets().tip_label) + QStringLiteral(" needs scrolling")));

        // Scrolled to its end, each card shows its last line whole, with the
        // bottom padding under it: in the settings card, the tip.
        for (QFrame* card : cards) {
            QScrollBar* bar = scroll_of(card)->verticalScrollBar();
            bar->setValue(bar->maximum());
            settle_layouts();
            QStringList faults;
            collect_row_faults(card, {}, faults);
            if (card == &w.form() && !fully_in_view(w.form().widgets().tip_label))
                faults << describe(w.form().widgets().tip_label) + QStringLiteral(" is not in view");
            QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("%1 scrolled to its end:\n%2")
                                                      .arg(describe(card), faults.join(QLatin1Char('\n')))));
            bar->setValue(0);
            settle_layouts();
        }

        // During a run: the counts as the first key is counted, then grown as
        // far as in a day's run.
        w.controls().start_run(false);
        QTRY_VERIFY2_WITH_TIMEOUT(w.controls().widgets().presses_label->text() != QLatin1String("0"), qPrintable(fx.log()),
                                  10000);
        QVERIFY(w.controller().status() == RunStatus::running);
        settle_layouts();
        {
            const QString faults = whole_faults();
            QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("with the first key counted:\n") + faults));
        }
        w.controller().update_stats(123456, 86399);
        flush_log();
        QCOMPARE(w.controls().widgets().runtime_label->text(), runtime_text(86399));
        settle_layouts();
        {
            const QString faults = whole_faults();
            QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("with a day's counts:\n") + faults));
        }
        w.controller().stop();
        QTRY_VERIFY_WITH_TIMEOUT(!w.controller().running(), 5000);

        // The log keeps some lines in view.
        QVERIFY2(w.log_panel().widgets().log_text->viewport()->height() >= 2 * w.log_panel().widgets().log_text->fontMetrics().lineSpacing(),
                 qPrintable(describe(w.log_panel().widgets().log_text)));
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
            {w.form().widgets().hold_ms_label, w.form().widgets().hold_ms_entry},       {w.form().widgets().hold_jit_label, w.form().widgets().hold_jit_entry},
            {w.form().widgets().fixed_label, w.form().widgets().fixed_entry},           {w.form().widgets().rmin_label, w.form().widgets().rmin_entry},
            {w.form().widgets().rmax_label, w.form().widgets().rmax_entry},             {w.form().widgets().smart_base_label, w.form().widgets().smart_base_entry},
            {w.form().widgets().smart_jit_label, w.form().widgets().smart_jit_entry},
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
        const QRect pill = in_window(w.header().widgets().status_pill), label = in_window(w.header().widgets().status_label), dot = in_window(w.header().widgets().status_dot);
        // The label with its 8 px above and below, inside the 1 px outline;
        // the dot's 10 px margins fit beside it and do not pad the label.
        QCOMPARE(label.height(), w.header().widgets().status_label->sizeHint().height());
        QCOMPARE(pill.height(), label.height() + 2);
        QVERIFY2(pill.height() <= 36, qPrintable(QString::number(pill.height())));
        QCOMPARE(dot.size(), QSize(12, 12));
        QVERIFY(dot.top() - pill.top() - 1 >= 10 && pill.bottom() - dot.bottom() - 1 >= 10);
        QVERIFY(std::abs(dot.center().y() - label.center().y()) <= 1);
        QCOMPARE(dot.left() - pill.left() - 1, 12);
        QCOMPARE(label.left() - dot.right() - 1, 8);
        QCOMPARE(pill.right() - label.right() - 1, 12);
    }

    // -- message boxes ---------------------------------------------------------

    // A box is as wide as its title needs in a title bar: the title in the
    // title font in bold (as window managers draw it), beside the window's
    // icon and three buttons of at least the bar's height each, and never
    // wider than the screen. QMessageBox itself sizes the box by its text.
    void boxes_are_wide_enough_for_their_titles_data() {
        QTest::addColumn<QString>("title");  // empty: the delete question, through DELETE
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("whole");  // the title fits on the screen
        QTest::newRow("the delete question") << QString() << QString() << true;
        QTest::newRow("a long title over a short text") << "The settings file could not be written" << "x" << true;
        QTest::newRow("a title wider than the screen") << QString(400, QLatin1Char('W')) << "x" << false;
    }

    void boxes_are_wide_enough_for_their_titles() {
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(bool, whole);
        Fixture fx;
        AppUI& w = *fx.window;
        w.show();
        fx.settle();

        int width = 0;
        QString shown_title;
        const auto measure = [&](QWidget* box) {
            width = box->width();
            shown_title = box->windowTitle();
            if (auto* b = qobject_cast<QMessageBox*>(box); b && b->button(QMessageBox::No))
                QTest::mouseClick(b->button(QMessageBox::No), Qt::LeftButton);
            else
                box->close();
        };
        ModalRobot robot(w);
        if (title.isEmpty()) {
            // A profile that can be deleted, then DELETE.
            robot.then(ModalRobot::prompt(QStringLiteral("Farming"), ModalRobot::How::OkButton)).then(measure);
            QTest::mouseClick(w.profiles().widgets().save_as_btn, Qt::LeftButton);
            QTest::mouseClick(w.profiles().widgets().delete_btn, Qt::LeftButton);
            QCOMPARE(shown_title, QStringLiteral("Delete profile"));
        } else {
            robot.then(measure);
            show_error(&w, title, text);
            QCOMPARE(shown_title, title);
        }
        QVERIFY(robot.all_answered());

        QFont font = QFontDatabase::systemFont(QFontDatabase::TitleFont);
        font.setBold(true);
        const int bar = w.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &w);
        const int needed = QFontMetrics(font).horizontalAdvance(shown_title) + 4 * bar;
        const int screen_width = w.screen()->availableGeometry().width();
        if (whole)
            QVERIFY2(width >= needed,
                     qPrintable(QStringLiteral("%1 px wide for a title that needs %2").arg(width).arg(needed)));
        QVERIFY2(width <= screen_width,
                 qPrintable(QStringLiteral("%1 px wide on a screen of %2").arg(width).arg(screen_width)));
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
        const QList<QWidget*> cards = {&w.form(), w.right_stack(), &w.controls(), &w.profiles(),
                                       w.profiles().widgets().profile_combo};
        QList<QRect> before;
        for (QWidget* c : cards) before << in_window(c);

        // SAVE AS…, the name pasted into the prompt.
        ModalRobot robot(w);
        robot.then(ModalRobot::prompt(name, ModalRobot::How::OkButton, ModalRobot::Entry::Pasted));
        QTest::mouseClick(w.profiles().widgets().save_as_btn, Qt::LeftButton);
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
        const QList<QWidget*> cards_again = {&again.form(), again.right_stack(), &again.controls(),
                                             &again.profiles(), again.profiles().widgets().profile_combo};
        for (int i = 0; i < cards.size(); ++i)
            QVERIFY2(in_window(cards_again[i]) == before[i], qPrintable(describe(cards_again[i])));

        auto* combo = qobject_cast<ElidingCombo*>(again.profiles().widgets().profile_combo);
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
