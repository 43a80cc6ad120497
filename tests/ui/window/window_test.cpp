// The window shell and the activity log on the real AppUI: construction,
// theme, frame, log, collapse and expand, the default split, closing, and
// the entry's error path.

#include "support/modal.hpp"
#include "support/paths.hpp"
#include "support/wine.hpp"
#include "window_support.hpp"

#include "app/app_main.hpp"
#include "ui/window/resources.hpp"
#include "ui/window/theme.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QStyleOptionButton>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QStyle>
#include <QStyleFactory>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QtTest>


using namespace morvane;
using namespace morvane::testing;

namespace {

// Out of the maximized state first: Windows keeps a maximized window at the
// screen's size whatever size it is given. Windows applies sizes through
// its own messages, so the size is waited for.
void resize_normal(QWidget& w, int width, int height) {
    w.showNormal();
    w.resize(width, height);
    QTRY_COMPARE(w.size(), QSize(width, height));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

QColor pixel(QWidget* w, QPoint at) { return w->grab().toImage().pixelColor(at); }

// The sash of the split pane, from the top of the pane; none while the log
// is collapsed.
std::optional<int> sash_of(const AppUI& w) {
    if (w.log_panel().isHidden()) return std::nullopt;
    return w.outer_pane()->sizes().front();
}

// Puts the sash at `pos`, as the user drags it.
void drag_sash(AppUI& w, int pos) {
    const QList<int> sizes = w.outer_pane()->sizes();
    w.outer_pane()->setSizes({pos, sizes.front() + sizes.back() - pos});
}

// Records what the settings file holds when the first widget is added to
// a main window under construction.
class FirstWidgetWatch : public QObject {
public:
    explicit FirstWidgetWatch(QString path) : _path(std::move(path)) { qApp->installEventFilter(this); }
    ~FirstWidgetWatch() override { qApp->removeEventFilter(this); }
    bool seen = false;
    QByteArray file_then;

protected:
    bool eventFilter(QObject* obj, QEvent* ev) override {
        if (!seen && ev->type() == QEvent::ChildAdded && qobject_cast<AppUI*>(obj) &&
            static_cast<QChildEvent*>(ev)->child()->isWidgetType()) {
            seen = true;
            QFile f(_path);
            if (f.open(QIODevice::ReadOnly)) file_then = f.readAll();
        }
        return false;
    }

private:
    QString _path;
};

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void init() { QDir::setCurrent(QStringLiteral(MORVANE_SOURCE_DIR)); }

    // -- construction ---------------------------------------------------------

    void settings_file_is_repaired_before_any_widget_exists() {
        TempAppData appdata;
        appdata.put_file("{ this is not json");
        FirstWidgetWatch watch(qpath(appdata.file()));
        AppUI w(KeyboardFacility{std::make_shared<FakeKeyboard>(), {}});
        QVERIFY(watch.seen);
        const QJsonDocument doc = QJsonDocument::fromJson(watch.file_then);
        QVERIFY2(doc.isObject(), watch.file_then.constData());
        QCOMPARE(doc.object().value("active").toString(), QStringLiteral("Default"));
        QVERIFY(doc.object().value("profiles").toObject().contains("Default"));
    }

    void settings_folder_that_cannot_be_made_ends_with_an_error_box_and_no_window() {
        TempAppData appdata;
        // APPDATA under a regular file: the folder can never be created. Its
        // name looks like markup, and the box must show it as it is.
        const QString blocker =
            qpath(appdata.appdata() / fs_path(file_name_for(QStringLiteral("<img src=a.png>plain-file"))));
        {
            QFile f(blocker);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        morvane::testing::set_env_path("APPDATA", blocker + "/sub");

        bool plain = false;
        bool window_existed = false;
        ModalRobot robot(nullptr, ModalRobot::Watch::MessageBoxesOnly);
        robot.then([&](QWidget* w) {
            plain = qobject_cast<QMessageBox*>(w)->textFormat() == Qt::PlainText;
            for (QWidget* wid : QApplication::allWidgets())
                if (qobject_cast<AppUI*>(wid)) window_existed = true;
            ModalRobot::finish(QMessageBox::Ok)(w);
        });
        const int rc = run_main_window(*qApp, KeyboardFacility{std::make_shared<FakeKeyboard>(), {}});

        QCOMPARE(rc, 1);
        QVERIFY(robot.all_answered());
        QCOMPARE(robot.seen.size(), size_t(1));
        QCOMPARE(robot.seen[0].title, QStringLiteral("Morvane cannot start"));
        const QString text = robot.seen[0].text;
        QVERIFY2(text.contains(file_name_for(QStringLiteral("<img src=a.png>plain-file"))), qPrintable(text));
        QVERIFY(plain);
        QVERIFY(!window_existed);
        for (QWidget* wid : QApplication::allWidgets()) QVERIFY(!qobject_cast<AppUI*>(wid));
    }

    // Read on a thread of its own, as a start does, the store's error still
    // ends the start with the box, before any window shows.
    void settings_file_read_aside_that_cannot_be_used_ends_with_an_error_box() {
        TempAppData appdata;
        QVERIFY(QDir().mkpath(qpath(appdata.file())));  // a folder where the file should be
        bool window_shown = false;
        ModalRobot robot(nullptr, ModalRobot::Watch::MessageBoxesOnly);
        robot.then([&](QWidget* w) {
            for (QWidget* wid : QApplication::topLevelWidgets())
                if (qobject_cast<AppUI*>(wid) && wid->isVisible()) window_shown = true;
            ModalRobot::finish(QMessageBox::Ok)(w);
        });
        const int rc = run_main_window(*qApp, KeyboardFacility{std::make_shared<FakeKeyboard>(), {}}, {},
                                       launch_store_load());
        QCOMPARE(rc, 1);
        QVERIFY(robot.all_answered());
        QCOMPARE(robot.seen.size(), size_t(1));
        QCOMPARE(robot.seen[0].title, QStringLiteral("Morvane cannot start"));
        QVERIFY2(robot.seen[0].text.contains(QStringLiteral("it is a folder")), qPrintable(robot.seen[0].text));
        QVERIFY(!window_shown);
        QVERIFY(QFileInfo(qpath(appdata.file())).isDir());
    }

    void closing_the_window_ends_the_event_loop() {
        TempAppData appdata;
        QPointer<AppUI> seen;
        QTimer closer;
        connect(&closer, &QTimer::timeout, [&] {
            for (QWidget* wid : QApplication::topLevelWidgets())
                if (auto* w = qobject_cast<AppUI*>(wid); w && w->isVisible()) {
                    seen = w;
                    w->close();
                }
        });
        closer.start(200);
        const int rc = run_main_window(*qApp, KeyboardFacility{std::make_shared<FakeKeyboard>(), {}});
        closer.stop();
        QCOMPARE(rc, 0);
        QVERIFY(seen.isNull());  // the window is destroyed, not only hidden
    }

    void title_sizes_and_icon() {
        Fixture fx;
        AppUI& w = *fx.window;
        QCOMPARE(w.windowTitle(), QStringLiteral("Morvane — Brenholt"));
        QCOMPARE(w.size(), QSize(1200, 780));
        QCOMPARE(w.minimumSize(), QSize(1040, 680));
        w.show();
        QCoreApplication::sendPostedEvents();  // the icon is read once the window shows
        QVERIFY(!w.windowIcon().isNull());  // from the repository root, or embedded
        QVERIFY(w.windowIcon().availableSizes().contains(QSize(16, 16)));
        QVERIFY(w.windowIcon().availableSizes().contains(QSize(256, 256)));
        w.resize(600, 400);
        QVERIFY(w.width() >= 1040 && w.height() >= 680);
    }

    void start_notices_come_first_and_once() {
        Fixture fx;
        QVERIFY(fx.log().isEmpty());  // posted, not yet written
        flush_log();
        const auto lines = log_lines(fx.window->log_panel().widgets().log_text);
        QCOMPARE(lines.size(), size_t(2));
        QCOMPARE(lines[0].text, QStringLiteral("Morvane — ") + QString::fromUtf8(kCopyrightNotice));
        QCOMPARE(lines[1].text, QString::fromUtf8(kTermsNotice));
        QCOMPARE(fx.window->header().widgets().copyright_label->text(), QString::fromUtf8(kCopyrightNotice));
    }

    // The logo comes from the working directory of the moment.
    void logo_follows_the_working_directory_data() {
        QTest::addColumn<QByteArray>("content");  // empty: no file
        QTest::addColumn<bool>("shown");
        QTest::newRow("no file") << QByteArray() << false;
        QTest::newRow("not an image") << QByteArray("not a png") << false;
        QImage wide(80, 20, QImage::Format_RGB32);
        wide.fill(Qt::red);
        QByteArray png;
        QBuffer buf(&png);
        buf.open(QIODevice::WriteOnly);
        wide.save(&buf, "PNG");
        QTest::newRow("wide image") << png << true;
    }
    void logo_follows_the_working_directory() {
        QFETCH(QByteArray, content);
        QFETCH(bool, shown);
        if (resources_are_embedded()) QSKIP("the one-file build reads its own embedded resources");
        QTemporaryDir cwd;
        QDir(cwd.path()).mkpath(QStringLiteral("assets"));
        if (!content.isEmpty()) {
            QFile f(cwd.filePath(QStringLiteral("assets/logo.png")));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        QVERIFY(QDir::setCurrent(cwd.path()));
        QCOMPARE(resource_path(QStringLiteral("assets/logo.png")),
                 QDir(cwd.path()).absoluteFilePath(QStringLiteral("assets/logo.png")));

        Fixture fx;
        AppUI& w = *fx.window;
        QCOMPARE(w.header().logo_img().has_value(), shown);
        QCOMPARE(w.header().widgets().logo_label != nullptr, shown);
        w.show();
        QCoreApplication::sendPostedEvents();
        // No icon file in this folder: the toolkit's default, without a message.
        QVERIFY(w.windowIcon().availableSizes().isEmpty() || w.windowIcon().isNull());
        // 1 px outline of the header bar, then the left group's 20 px margin.
        const int left = w.header().widgets().title_label->mapTo(&w, QPoint(0, 0)).x();
        if (shown) {
            QCOMPARE(w.header().logo_img()->size(), QSize(40, 40));  // squeezed, not cropped
            QCOMPARE(w.header().logo_img()->pixelColor(0, 0), QColor(Qt::red));
            QCOMPARE(w.header().logo_img()->pixelColor(39, 39), QColor(Qt::red));
            QCOMPARE(w.header().widgets().logo_label->mapTo(&w, QPoint(0, 0)).x(), 21);
            QCOMPARE(left, 21 + 40 + 10);
        } else {
            QCOMPARE(left, 21);
        }
    }

    // The one-file build finds its files inside itself, wherever it starts.
    void embedded_resources_do_not_depend_on_the_working_directory() {
        if (!resources_are_embedded()) QSKIP("plain build: resources come from the working directory");
        QTemporaryDir cwd;
        QVERIFY(QDir::setCurrent(cwd.path()));
        QCOMPARE(resource_path(QStringLiteral("assets/logo.png")), QStringLiteral(":/assets/logo.png"));
        QVERIFY(QFile::exists(resource_path(QStringLiteral("LICENSE.txt"))));
        Fixture fx;
        QVERIFY(fx.window->header().logo_img().has_value());
        QCoreApplication::sendPostedEvents();  // the icon is read once the window shows
        QVERIFY(fx.window->windowIcon().availableSizes().contains(QSize(256, 256)));
    }

    // -- theme --------------------------------------------------------------

    void palette_fields() {
        Fixture fx;
        const AppUI& w = *fx.window;
        const std::pair<QString, const char*> fields[] = {
            {w.accent, "#d51920"}, {w.accent_hover, "#b3151b"}, {w.bg, "#0f0f10"},
            {w.surface, "#141416"}, {w.card, "#1b1c1f"}, {w.border, "#2a2b31"},
            {w.text, "#f4f4f5"}, {w.muted, "#b0b2b8"}, {w.running_green, "#1f8b4c"},
            {w.stopped_gray, "#3a3a3a"},
        };
        for (const auto& [value, expected] : fields) QCOMPARE(value, QString::fromLatin1(expected));

        // The base theme is Fusion: a list without a style of ours looks
        // exactly like one drawn by Fusion itself.
        fx.window->show();
        std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
        auto* ours = new QComboBox(&fx.window->form());
        auto* by_fusion = new QComboBox(&fx.window->form());
        by_fusion->setStyle(fusion.get());
        for (QComboBox* c : {ours, by_fusion}) {
            c->addItem(QStringLiteral("fixed"));
            c->setFixedSize(200, 40);
        }
        QCOMPARE(ours->grab().toImage(), by_fusion->grab().toImage());
        delete by_fusion;
    }

    // Backgrounds as drawn, per style and state.
    void button_backgrounds_per_state_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("hover");
        QTest::addColumn<QColor>("expected");
        const std::tuple<const char*, const char*, const char*, const char*> rows[] = {
            {"Primary", "#d51920", "#b3151b", "#6b1a1d"},
            {"Ghost", "#1b1c1f", "#2a2b31", "#1a1b1f"},
            {"Subtle", "#23242a", "#2b2c33", "#1a1b1f"},
        };
        for (const auto& [kind, normal, hover, disabled] : rows) {
            const QString k = QString::fromLatin1(kind);
            QTest::newRow(qPrintable(k + " normal")) << k << true << false << QColor(normal);
            QTest::newRow(qPrintable(k + " hover")) << k << true << true << QColor(hover);
            QTest::newRow(qPrintable(k + " disabled")) << k << false << false << QColor(disabled);
            QTest::newRow(qPrintable(k + " disabled hover")) << k << false << true << QColor(disabled);
        }
    }
    void button_backgrounds_per_state() {
        QFETCH(QString, kind);
        QFETCH(bool, enabled);
        QFETCH(bool, hover);
        QFETCH(QColor, expected);
        if (hover && morvane::testing::running_under_wine())
            QSKIP("wine moves the pointer in its virtual desktop without a reliable enter event");
        Fixture fx;
        fx.window->show();
        auto* b = new QPushButton(QStringLiteral("X"), &fx.window->controls());
        set_kind(b, kind.toLatin1().constData());
        b->setEnabled(enabled);
        b->setFixedSize(160, 60);
        b->show();
        // Always off the button first: a move to where the pointer already is
        // brings no enter event. And before the window is up: a button that
        // the window finds under the pointer when it appears stays hovered
        // through later moves.
        QTest::mouseMove(&fx.window->header(), QPoint(5, 5));
        fx.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(fx.window.get()));
        QCoreApplication::processEvents();
        if (hover) QTest::mouseMove(b, QPoint(30, 30));
        QCoreApplication::processEvents();
        QCOMPARE(b->underMouse(), hover);
        // Inside the one-pixel border of Ghost, away from the label.
        QCOMPARE(pixel(b, QPoint(4, 4)), expected);
    }

    void entries_lists_labels_and_frame_take_their_looks() {
        Fixture fx;
        AppUI& w = *fx.window;
        w.show();
        QWidget* host = &w.form();

        auto* entry = new QLineEdit(QStringLiteral("x"), host);
        set_kind(entry, "Modern");
        entry->setFixedSize(200, 50);
        QCOMPARE(pixel(entry, QPoint(0, 0)), QColor("#2a2b31"));  // flat edge in border
        QCOMPARE(pixel(entry, QPoint(3, 3)), QColor("#111113"));
        QCOMPARE(entry->palette().color(QPalette::Text), QColor("#f4f4f5"));

        // The drop-down list takes only the padding: it looks like one with
        // no style at all in its field, and is not dark like the entries.
        auto* modern = new QComboBox(host);
        auto* plain = new QComboBox(host);
        for (QComboBox* c : {modern, plain}) {
            c->addItems({QStringLiteral("fixed"), QStringLiteral("random")});
            c->setFixedSize(200, 50);
        }
        set_kind(modern, "Modern");
        QCOMPARE(pixel(modern, QPoint(4, 25)), pixel(plain, QPoint(4, 25)));
        QVERIFY(pixel(modern, QPoint(4, 25)).lightness() > 128);
        QVERIFY(modern->sizeHint().height() > plain->sizeHint().height());

        // The check box: its box is filled with the card colour and has an
        // edge that shows on the card; ticking it draws the tick inside.
        auto* check = new QCheckBox(QStringLiteral("Auto start"), host);
        set_kind(check, "CardPlain");
        check->setFixedSize(200, 30);
        QStyleOptionButton opt;
        opt.initFrom(check);
        const QRect box = check->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, check);
        QCOMPARE(box.size(), QSize(16, 16));
        const QImage unticked = check->grab().toImage();
        QCOMPARE(unticked.pixelColor(box.center()), QColor("#1b1c1f"));
        QVERIFY(unticked.pixelColor(box.left(), box.center().y()).lightness() > QColor("#1b1c1f").lightness() + 60);
        check->setChecked(true);
        const QImage ticked = check->grab().toImage();
        int light = 0;
        for (int y = box.top() + 2; y < box.bottom() - 1; ++y)
            for (int x = box.left() + 2; x < box.right() - 1; ++x) light += ticked.pixelColor(x, y).lightness() > 160;
        QVERIFY2(light >= 6, qPrintable(QString::number(light)));

        struct LabelCase {
            const char* kind;
            const char* background;
            const char* foreground;
            int point_size;
            bool bold;
        };
        const LabelCase labels[] = {
            {nullptr, "#0f0f10", "#f4f4f5", 10, false},  // the default label style
            {"CardTitle", "#1b1c1f", "#f4f4f5", 12, true},
            {"CardSub", "#1b1c1f", "#b0b2b8", 10, false},
            {"FieldLabel", "#1b1c1f", "#b0b2b8", 10, true},
            {"Caption", "#1b1c1f", "#b0b2b8", 10, false},
        };
        for (const auto& c : labels) {
            auto* l = new QLabel(QStringLiteral("x"), host);
            if (c.kind) set_kind(l, c.kind);
            l->ensurePolished();
            l->setFixedSize(100, 40);
            const QString what = QString::fromLatin1(c.kind ? c.kind : "default");
            QVERIFY2(pixel(l, QPoint(95, 35)) == QColor(c.background), qPrintable(what));
            QVERIFY2(l->palette().color(QPalette::WindowText) == QColor(c.foreground), qPrintable(what));
            QVERIFY2(l->font().pointSize() == c.point_size, qPrintable(what));
            QVERIFY2(l->font().bold() == c.bold, qPrintable(what));
            QVERIFY2(l->font().family() == QStringLiteral("Segoe UI"), qPrintable(what));
        }

        // The frame built by the window itself.
        QCOMPARE(pixel(&w.header(), QPoint(0, 0)), QColor("#2a2b31"));
        QCOMPARE(pixel(&w.header(), QPoint(5, 5)), QColor("#141416"));
        QCOMPARE(w.header().height(), 82);
        QCOMPARE(pixel(w.header().widgets().status_pill, QPoint(0, 0)), QColor("#2a2b31"));
        QCOMPARE(pixel(w.header().widgets().status_pill, QPoint(3, 3)), QColor("#3a3a3a"));
        QCOMPARE(pixel(w.header().widgets().status_dot, QPoint(0, 0)), QColor("#3a3a3a"));
        QCOMPARE(pixel(w.header().widgets().status_dot, QPoint(6, 6)), QColor("#b0b2b8"));
        QCOMPARE(w.header().widgets().status_label->text(), QStringLiteral("STOPPED"));
        QCOMPARE(w.header().widgets().title_label->text(), QStringLiteral("MORVANE"));
        QCOMPARE(w.header().widgets().title_label->font().pointSize(), 16);
        QCOMPARE(w.header().widgets().subtitle_label->text(), QStringLiteral(" Automation Tool"));
        for (QWidget* card : {static_cast<QWidget*>(&w.form()), static_cast<QWidget*>(&w.controls()),
                              static_cast<QWidget*>(&w.profiles()), static_cast<QWidget*>(&w.log_panel())})
            QCOMPARE(pixel(card, QPoint(2, 2)), QColor("#1b1c1f"));
        QCOMPARE(pixel(w.body(), QPoint(2, 2)), QColor("#0f0f10"));
        QCOMPARE(pixel(w.log_panel().widgets().log_text->viewport(), QPoint(w.log_panel().widgets().log_text->viewport()->width() - 2, 2)), QColor("#101012"));
        const QFontInfo log_font(w.log_panel().widgets().log_text->font());
        QCOMPARE(w.log_panel().widgets().log_text->font().family(), QStringLiteral("Cascadia Code"));
        QCOMPARE(w.log_panel().widgets().log_text->font().pointSize(), 10);
        QVERIFY2(log_font.fixedPitch(), qPrintable(log_font.family()));
    }

    void cards_share_the_body_three_to_two_with_20px_gaps() {
        Fixture fx;
        AppUI& w = *fx.window;
        w.setMinimumSize(0, 0);
        w.resize(1540, 1000);
        w.show();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QRect left = QRect(w.form().mapTo(&w, QPoint()), w.form().size());
        const QRect right = QRect(w.right_stack()->mapTo(&w, QPoint()), w.right_stack()->size());
        const QRect controls = QRect(w.controls().mapTo(&w, QPoint()), w.controls().size());
        const QRect profiles = QRect(w.profiles().mapTo(&w, QPoint()), w.profiles().size());
        const QRect pane = QRect(w.outer_pane()->mapTo(&w, QPoint()), w.outer_pane()->size());
        QCOMPARE(pane.left(), 20);
        QCOMPARE(w.width() - 1 - pane.right(), 20);
        QCOMPARE(pane.top(), 82 + 20);
        QCOMPARE(w.height() - 1 - pane.bottom(), 20);
        QCOMPARE(right.left() - left.right() - 1, 20);
        QCOMPARE(profiles.top() - controls.bottom() - 1, 20);
        // 1500 px of cards: 1480 shared 3 : 2.
        QVERIFY(qAbs(left.width() - 888) <= 2);
        QVERIFY(qAbs(controls.height() * 2 - profiles.height() * 3) <= 6);
    }

    // -- activity log -----------------------------------------------------------

    void lines_show_as_typed_in_their_level_colour() {
        Fixture fx;
        flush_log();
        fx.window->controller().clear_log();
        flush_log();
        const std::tuple<LogLevel, const char*, const char*> rows[] = {
            {LogLevel::info, "info", "#b0b2b8"},       {LogLevel::success, "success", "#1f8b4c"},
            {LogLevel::warning, "warning", "#f39c12"}, {LogLevel::error, "error", "#e74c3c"},
            {LogLevel::highlight, "highlight", "#ff2d3a"},
        };
        RunController& c = fx.window->controller();
        for (const auto& [level, name, colour] : rows) c.log(QStringLiteral("a %1 line").arg(name), level);
        c.log(QStringLiteral("<b>x</b> &amp; <i>"), LogLevel::warning);
        c.log(QString());
        c.log(QStringLiteral("after the empty one"));
        flush_log();

        const auto lines = log_lines(fx.window->log_panel().widgets().log_text);
        QCOMPARE(lines.size(), size_t(9));  // "Log cleared" first
        for (size_t i = 0; i < std::size(rows); ++i) {
            const auto& [level, name, colour] = rows[i];
            QCOMPARE(lines[i + 1].text, QStringLiteral("a %1 line").arg(name));
            QCOMPARE(lines[i + 1].format.foreground().color(), QColor(colour));
        }
        // Markup is shown as typed, in its level's colour and nothing more.
        QCOMPARE(lines[6].text, QStringLiteral("<b>x</b> &amp; <i>"));
        QCOMPARE(lines[6].format.foreground().color(), QColor("#f39c12"));
        QCOMPARE(lines[6].format.fontWeight(), int(QFont::Normal));
        QVERIFY(!lines[6].format.fontItalic());
        // A line logged without a level is info.
        QCOMPARE(lines[8].format.foreground().color(), QColor("#b0b2b8"));
        QCOMPARE(fx.window->log_panel().widgets().log_text->palette().color(QPalette::Text), QColor("#f4f4f5"));
        QCOMPARE(lines[7].text, QString());
        QCOMPARE(lines[8].text, QStringLiteral("after the empty one"));
    }

    void clear_log_writes_waiting_lines_first() {
        Fixture fx;
        flush_log();
        fx.window->controller().clear_log();
        flush_log();
        QCOMPARE(fx.log(), QStringLiteral("Log cleared\n"));  // nothing was waiting

        fx.window->controller().log(QStringLiteral("one"));
        fx.window->controller().log(QStringLiteral("two"), LogLevel::error);
        fx.window->controller().clear_log();
        flush_log();
        QCOMPARE(fx.log(), QStringLiteral("one\ntwo\nLog cleared\n"));
    }

    void typed_text_stays_and_new_lines_go_to_the_very_end() {
        Fixture fx;
        AppUI& w = *fx.window;
        w.show();
        flush_log();
        w.controller().clear_log();
        flush_log();
        w.log_panel().widgets().log_text->setFocus();
        w.log_panel().widgets().log_text->moveCursor(QTextCursor::Start);
        QTest::keyClicks(w.log_panel().widgets().log_text, QStringLiteral(">>"));
        w.log_panel().widgets().log_text->moveCursor(QTextCursor::End);
        QTest::keyClicks(w.log_panel().widgets().log_text, QStringLiteral("typed"));
        w.log_panel().widgets().log_text->moveCursor(QTextCursor::Start);  // the user's caret is not where lines go
        w.controller().log(QStringLiteral("next"));
        flush_log();
        QCOMPARE(fx.log(), QStringLiteral(">>Log cleared\ntypednext\n"));
    }

    void new_line_scrolls_to_the_end_and_the_bars_are_coupled() {
        Fixture fx;
        AppUI& w = *fx.window;
        w.show();
        for (int i = 0; i < 300; ++i) w.controller().log(QStringLiteral("line %1").arg(i));
        flush_log();
        QPlainTextEdit* view = w.log_panel().widgets().log_text;
        QScrollBar* inner = view->verticalScrollBar();
        // The newest line is in view whole, as the last: the empty block
        // after it (every line ends with a break) only below the view.
        const auto newest_in_view = [&](const QString& text) {
            const QTextBlock newest = view->document()->lastBlock().previous();
            if (!newest.text().endsWith(text)) return false;
            QTextCursor at(newest);
            const QRect r = view->cursorRect(at);
            return r.top() >= 0 && r.bottom() < view->viewport()->height();
        };
        QVERIFY(inner->maximum() > 0);
        QCOMPARE(w.log_panel().widgets().log_scroll->maximum(), inner->maximum());
        QCOMPARE(inner->value(), inner->maximum() - 1);
        QVERIFY(newest_in_view(QStringLiteral("line 299")));
        QCOMPARE(w.log_panel().widgets().log_scroll->value(), inner->value());

        w.log_panel().widgets().log_scroll->setValue(0);  // the user drags the card's bar up
        QCOMPARE(inner->value(), 0);
        QCOMPARE(w.log_panel().widgets().log_text->cursorForPosition(QPoint(2, 2)).blockNumber(), 0);
        inner->setValue(10);  // the user wheels the view
        QCOMPARE(w.log_panel().widgets().log_scroll->value(), 10);

        w.controller().log(QStringLiteral("newest"));
        flush_log();
        QCOMPARE(inner->value(), inner->maximum() - 1);
        QVERIFY(newest_in_view(QStringLiteral("newest")));
        QCOMPARE(w.log_panel().widgets().log_scroll->value(), inner->value());
    }

    // -- collapse and expand, default split ------------------------------------

    void collapse_and_expand_restore_the_sash() {
        Fixture fx;
        AppUI& w = *fx.window;
        w.show();
        fx.settle();
        resize_normal(w, 1200, 1080);
        drag_sash(w, 620);
        QCOMPARE(sash_of(w), std::optional<int>(620));

        w.toggle_log();
        QVERIFY(w.log_collapsed());
        QVERIFY(w.log_panel().isHidden());
        QVERIFY(w.log_panel().widgets().log_text);  // kept, not destroyed
        QCOMPARE(sash_of(w), std::nullopt);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCOMPARE(w.top_container()->height(), w.outer_pane()->height());
        w.controller().log(QStringLiteral("while collapsed"));

        w.toggle_log();
        QVERIFY(!w.log_collapsed());
        QVERIFY(w.log_panel().isVisible());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        drag_sash(w, 700);  // wherever the pane put it: the restore moves it back
        QTRY_COMPARE_WITH_TIMEOUT(sash_of(w), std::optional<int>(620), 3000);

        const QString log = fx.log();
        const auto collapsed = log.indexOf(QStringLiteral("Log collapsed\n"));
        QVERIFY(collapsed >= 0);
        QVERIFY(log.indexOf(QStringLiteral("while collapsed\n")) > collapsed);
        QVERIFY(log.indexOf(QStringLiteral("Log expanded\n")) > collapsed);
    }

    void a_sash_at_zero_is_not_restored_and_a_quick_recollapse_is_harmless() {
        Fixture fx;
        AppUI& w = *fx.window;
        w.show();
        fx.settle();
        resize_normal(w, 1200, 1080);

        w.outer_pane()->setSizes({0, w.outer_pane()->height()});
        QCOMPARE(sash_of(w), std::optional<int>(0));
        w.toggle_log();
        w.toggle_log();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        drag_sash(w, 650);
        QTest::qWait(300);
        QCOMPARE(sash_of(w), std::optional<int>(650));

        // Expand and collapse again before the restore runs: it finds no sash;
        // the next expansion restores what the second collapse remembered.
        drag_sash(w, 600);
        w.toggle_log();  // collapse at 600
        w.toggle_log();  // expand, restore pending
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        drag_sash(w, 680);
        w.toggle_log();  // collapse at 680 within 80 ms
        QTest::qWait(300);
        QVERIFY(w.log_collapsed());
        QVERIFY(w.log_panel().isHidden());
        // The expansion restores what the second collapse remembered.
        w.toggle_log();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        drag_sash(w, 620);
        QTRY_COMPARE_WITH_TIMEOUT(sash_of(w), std::optional<int>(680), 3000);
    }

    void default_split_rule() {
        const std::pair<int, int> rows[] = {{0, 489}, {400, 489}, {679, 489}, {680, 489},
                                            {780, 561}, {1000, 720}, {1080, 777}};
        for (const auto& [h, sash] : rows) QCOMPARE(default_sash_position(h), sash);

        // The timed step after the window is built applies the rule to the
        // window as maximized, on each screen; where the rule would cut the
        // log below its natural height, the log keeps that.
        for (QScreen* screen : QGuiApplication::screens()) {
            Fixture fx;
            AppUI& w = *fx.window;
            w.setScreen(screen);
            w.move(screen->geometry().topLeft());
            w.show();
            fx.settle();
            const QSplitter* pane = w.outer_pane();
            const int room = pane->height() - pane->handleWidth() - w.log_panel().minimumSizeHint().height();
            const int want = std::min(default_sash_position(w.height()), std::max(0, room));
            QVERIFY2(sash_of(w) == std::optional<int>(want),
                     qPrintable(QStringLiteral("%1 on %2, height %3: want %4")
                                    .arg(sash_of(w).value_or(-1))
                                    .arg(screen->name())
                                    .arg(w.height())
                                    .arg(want)));
            // Not what the pane's own 3 : 1 share would have made of it.
            QVERIFY(want != (pane->height() - pane->handleWidth()) * 3 / 4);
        }

        // Collapsed before the step runs: there is no sash, and the step
        // leaves the pane to the cards, quietly.
        Fixture fx;
        AppUI& w = *fx.window;
        w.show();
        w.toggle_log();
        fx.settle();
        QVERIFY(w.log_panel().isHidden());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCOMPARE(w.top_container()->height(), w.outer_pane()->height());
    }

    // -- closing ----------------------------------------------------------------

    void closing_while_stopped() {
        Fixture fx;
        AppUI& w = *fx.window;
        w.show();
        QVERIFY(!w.controller().running());
        QVERIFY(w.close());
        QVERIFY(!w.isVisible());
        w.show();
        QVERIFY(w.close());  // the window manager's request takes the same road
        QVERIFY(!w.isVisible());
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    setup_application(app);
    WindowTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "window_test.moc"
