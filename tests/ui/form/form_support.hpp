#pragma once
// Shared pieces of the settings-form and profiles-card window tests: a
// private settings folder per test, the window on the fake keyboard, the
// activity log as lines with their levels, and a robot that answers the
// modal windows (message boxes, the name prompt) the way a user would.

#include "support/fake_keyboard.hpp"
#include "ui/app_ui.hpp"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>

namespace morvane::testing {

// A temporary APPDATA for one test; the window's settings file lives under it.
class TempAppData {
public:
    TempAppData() : _old(qgetenv("APPDATA")), _had(qEnvironmentVariableIsSet("APPDATA")) {
        qputenv("APPDATA", _dir.path().toUtf8());
    }
    ~TempAppData() {
        if (_had) qputenv("APPDATA", _old); else qunsetenv("APPDATA");
    }
    bool ok() const { return _dir.isValid(); }
    QString folder() const { return _dir.path() + "/Morvane"; }
    QString settings_path() const { return folder() + "/profiles.json"; }

    // Puts a settings document in place before the window reads it.
    void seed(const QByteArray& json) const {
        QDir().mkpath(folder());
        QFile f(settings_path());
        if (f.open(QIODevice::WriteOnly)) f.write(json);
    }
    QByteArray bytes() const {
        QFile f(settings_path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    ordered_json document() const {
        return ordered_json::parse(bytes().toStdString(), nullptr, /*allow_exceptions=*/false);
    }

private:
    QTemporaryDir _dir;
    QByteArray _old;
    bool _had;
};

inline std::unique_ptr<AppUI> make_window(std::shared_ptr<FakeKeyboard> keyboard = std::make_shared<FakeKeyboard>()) {
    auto ui = std::make_unique<AppUI>(KeyboardFacility{keyboard, ""});
    ui->show();
    QCoreApplication::processEvents();
    return ui;
}

// Lets posted log lines and status steps run.
inline void settle() {
    for (int i = 0; i < 3; ++i) {
        // The window writes waiting lines a few milliseconds at a time.
        do QCoreApplication::sendPostedEvents();
        while (GuiSteps::any_waiting());
        QCoreApplication::processEvents();
    }
}

inline QStringList log_lines(const AppUI& ui) {
    return ui.log_text ? ui.log_text->toPlainText().split('\n') : QStringList();
}

// The level of the log line `line` (by its colour tag), or empty when the
// log holds no such line.
inline QString log_level(const AppUI& ui, const QString& line) {
    if (!ui.log_text) return {};
    for (QTextBlock b = ui.log_text->document()->begin(); b.isValid(); b = b.next()) {
        if (b.text() != line) continue;
        const QColor c = b.begin().fragment().charFormat().foreground().color();
        for (const auto& [level, format] : ui.log_tags)
            if (format.foreground().color() == c) return level;
        return QStringLiteral("?");
    }
    return {};
}

// Whether `label` shows its text as typed: as plain text, or as automatic
// text that Qt does not take for markup.
inline bool shows_plain_text(const QLabel* label) {
    return label && (label->textFormat() == Qt::PlainText ||
                     (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(label->text())));
}

// One modal window as the robot saw it.
struct SeenModal {
    QString kind;   // "critical", "information", "question", "prompt", "other"
    QString title;
    QString text;   // message text, or the prompt's label
    bool plain = false;  // the text is shown as typed, not as markup
    QStringList log_when_shown;
    QStringList buttons;      // the prompt's buttons as "text:kind"
    bool fixed_size = false;  // the prompt cannot be resized
};

// Answers modal windows in the order they appear, one queued answer each.
// A modal with no answer left is closed and counted as unexpected, so a
// test never hangs on a box it did not foresee.
class ModalRobot : public QObject {
public:
    using Answer = std::function<void(QWidget*)>;

    explicit ModalRobot(const AppUI& ui) : _ui(ui) {
        connect(&_timer, &QTimer::timeout, this, [this] { poll(); });
        _timer.start(5);
    }

    ModalRobot& then(Answer a) {
        _answers.push_back(std::move(a));
        return *this;
    }

    std::vector<SeenModal> seen;
    int unexpected = 0;
    bool all_answered() const { return _answers.empty() && unexpected == 0; }

    static Answer press(QMessageBox::StandardButton b) {
        return [b](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box && box->button(b)) {
                QTest::mouseClick(box->button(b), Qt::LeftButton);
            } else {
                w->close();
            }
        };
    }

    enum class How { OkButton, EnterOnCancel, CancelButton, Escape, CloseWindow };
    static Answer prompt(const QString& typed, How how) {
        return [typed, how](QWidget* w) {
            auto* entry = w->findChild<QLineEdit*>();
            QPushButton* ok = nullptr;
            QPushButton* cancel = nullptr;
            for (auto* b : w->findChildren<QPushButton*>()) {
                if (b->text() == "OK") ok = b;
                if (b->text() == "Cancel") cancel = b;
            }
            if (!entry || !ok || !cancel) {
                w->close();
                return;
            }
            // QTest types ASCII only; anything else goes in as a paste would.
            bool ascii = true;
            for (QChar c : typed) ascii = ascii && c.unicode() < 0x80;
            if (ascii) QTest::keyClicks(entry, typed); else entry->insert(typed);
            switch (how) {
            case How::OkButton: QTest::mouseClick(ok, Qt::LeftButton); break;
            case How::EnterOnCancel:
                cancel->setFocus();
                QTest::keyClick(cancel, Qt::Key_Return);
                break;
            case How::CancelButton: QTest::mouseClick(cancel, Qt::LeftButton); break;
            case How::Escape: QTest::keyClick(entry, Qt::Key_Escape); break;
            case How::CloseWindow: w->close(); break;
            }
            // Whatever the keys did, never leave the prompt open.
            if (w->isVisible()) w->close();
        };
    }

private:
    void poll() {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible() || w->property("robot_seen").toBool()) return;
        w->setProperty("robot_seen", true);
        SeenModal s;
        s.title = w->windowTitle();
        s.log_when_shown = log_lines(_ui);
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            s.text = box->text();
            s.plain = shows_plain_text(box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")));
            switch (box->icon()) {
            case QMessageBox::Critical: s.kind = "critical"; break;
            case QMessageBox::Information: s.kind = "information"; break;
            case QMessageBox::Question: s.kind = "question"; break;
            default: s.kind = "other"; break;
            }
        } else if (w->findChild<QLineEdit*>()) {
            s.kind = "prompt";
            if (auto* label = w->findChild<QLabel*>()) {
                s.text = label->text();
                s.plain = shows_plain_text(label);
            }
            for (auto* b : w->findChildren<QPushButton*>())
                s.buttons << b->text() + ":" + b->property("kind").toString();
            s.fixed_size = w->minimumSize() == w->maximumSize();
        } else {
            s.kind = "other";
        }
        seen.push_back(s);
        if (_answers.empty()) {
            ++unexpected;
            w->close();
            return;
        }
        Answer a = std::move(_answers.front());
        _answers.pop_front();
        a(w);
    }

    const AppUI& _ui;
    QTimer _timer;
    std::deque<Answer> _answers;
};

// Replaces what an entry shows the way a user does: select all, type.
inline void type_into(QLineEdit* entry, const QString& text) {
    entry->selectAll();
    QTest::keyClick(entry, Qt::Key_Backspace);
    if (!text.isEmpty()) QTest::keyClicks(entry, text);
}

}  // namespace morvane::testing
