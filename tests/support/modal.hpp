#pragma once
// A robot that answers the modal windows (message boxes, the name prompt)
// the way a user would, one queued answer each, and remembers what each one
// showed.

#include "support/log_lines.hpp"
#include "support/app_window.hpp"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <deque>
#include <functional>
#include <vector>

namespace morvane::testing {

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
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool plain = false;  // the text is shown as typed, not as markup
    QStringList log_when_shown;  // with a window to read the log of
    QStringList buttons;         // the prompt's buttons as "text:kind"
    bool fixed_size = false;     // the prompt cannot be resized
};

// Answers modal windows in the order they appear, one queued answer each.
// A modal with no answer left gets the standing answer when one is given;
// otherwise it is closed and counted as unexpected, so a test never hangs
// on a box it did not foresee.
class ModalRobot : public QObject {
public:
    using Answer = std::function<void(QWidget*)>;
    enum class Watch { AllModals, MessageBoxesOnly };

    // `ui`: the window whose log each modal's record keeps, or none.
    explicit ModalRobot(const AppUI* ui = nullptr, Watch watch = Watch::AllModals) : _ui(ui), _watch(watch) {
        connect(&_timer, &QTimer::timeout, this, [this] { poll(); });
        _timer.start(5);
    }
    explicit ModalRobot(const AppUI& ui) : ModalRobot(&ui) {}

    ModalRobot& then(Answer a) {
        _answers.push_back(std::move(a));
        return *this;
    }
    // The answer for every modal once the queue is empty.
    ModalRobot& otherwise(Answer a) {
        _standing = std::move(a);
        return *this;
    }

    std::vector<SeenModal> seen;
    int unexpected = 0;
    bool all_answered() const { return _answers.empty() && unexpected == 0; }
    // What the modals showed, "kind | title | text" each, to compare whole runs.
    QStringList shown() const {
        QStringList out;
        for (const auto& s : seen) out << s.kind + " | " + s.title + " | " + s.text;
        return out;
    }

    // Clicks the box's button `b`; a box without it is closed.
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
    // Ends the dialog with `result`, as its own code would.
    static Answer finish(int result) {
        return [result](QWidget* w) {
            if (auto* d = qobject_cast<QDialog*>(w)) d->done(result); else w->close();
        };
    }
    // Dismisses the dialog, as Escape does.
    static Answer dismiss() {
        return [](QWidget* w) {
            if (auto* d = qobject_cast<QDialog*>(w)) d->reject(); else w->close();
        };
    }

    enum class How { OkButton, EnterOnCancel, CancelButton, Escape, CloseWindow };
    enum class Entry { Typed, Pasted };
    // Enters `text` in the prompt and leaves it the way `how` says. Typed
    // text goes in key by key where QTest can type it (ASCII), else as a
    // paste would.
    static Answer prompt(const QString& text, How how, Entry entry = Entry::Typed) {
        return [text, how, entry](QWidget* w) {
            auto* line = w->findChild<QLineEdit*>();
            QPushButton* ok = nullptr;
            QPushButton* cancel = nullptr;
            for (auto* b : w->findChildren<QPushButton*>()) {
                if (b->text() == "OK") ok = b;
                if (b->text() == "Cancel") cancel = b;
            }
            if (!line || !ok || !cancel) {
                w->close();
                return;
            }
            bool ascii = true;
            for (QChar c : text) ascii = ascii && c.unicode() < 0x80;
            if (entry == Entry::Typed && ascii) QTest::keyClicks(line, text); else line->insert(text);
            switch (how) {
            case How::OkButton: QTest::mouseClick(ok, Qt::LeftButton); break;
            case How::EnterOnCancel:
                cancel->setFocus();
                QTest::keyClick(cancel, Qt::Key_Return);
                break;
            case How::CancelButton: QTest::mouseClick(cancel, Qt::LeftButton); break;
            case How::Escape: QTest::keyClick(line, Qt::Key_Escape); break;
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
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box && _watch == Watch::MessageBoxesOnly) return;
        w->setProperty("robot_seen", true);
        SeenModal s;
        s.title = w->windowTitle();
        if (_ui) s.log_when_shown = log_texts(*_ui);
        if (box) {
            s.text = box->text();
            s.icon = box->icon();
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
        if (!_answers.empty()) {
            Answer a = std::move(_answers.front());
            _answers.pop_front();
            a(w);
        } else if (_standing) {
            _standing(w);
        } else {
            ++unexpected;
            w->close();
        }
    }

    const AppUI* _ui;
    const Watch _watch;
    QTimer _timer;
    std::deque<Answer> _answers;
    Answer _standing;
};

}  // namespace morvane::testing
